"""Set-up of the worker processes of a Dask cluster that tesm starts itself
(`tesm.local_cluster`), loaded by each worker as it starts."""
import logging
import signal


class _ClosingHeartbeat(logging.Filter):
    """Drops the report of a heartbeat that failed because its own worker
    was closing: the close shuts the worker's connections while a heartbeat
    may still be on its way, and the report (a traceback) says nothing
    wrong.  A heartbeat that fails while the worker runs is reported."""

    def __init__(self, worker: object) -> None:
        super().__init__()
        self.worker = worker

    def filter(self, record: logging.LogRecord) -> bool:
        status = getattr(getattr(self.worker, "status", None), "name", "")
        return not (status in ("closing", "closed", "closing_gracefully")
                    and "heartbeat" in record.getMessage().lower())


def dask_setup(worker: object) -> None:
    # A terminal's Ctrl-C reaches every process of its group.  The call
    # that started the cluster handles it and closes the cluster; its
    # workers must not die meanwhile, each printing a traceback.
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:      # not the main thread of the process
        pass
    # A call that is interrupted ends its workers at once (`tesm.runs`).
    logging.getLogger("distributed.worker").addFilter(_ClosingHeartbeat(worker))
