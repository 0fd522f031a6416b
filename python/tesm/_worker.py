"""Set-up of the worker processes of a Dask cluster that tesm starts itself
(`tesm.local_cluster`), loaded by each worker as it starts."""
import signal


def dask_setup(worker: object) -> None:
    # A terminal's Ctrl-C reaches every process of its group.  The call
    # that started the cluster handles it and closes the cluster; its
    # workers must not die meanwhile, each printing a traceback.
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:      # not the main thread of the process
        pass
