"""A genpsp run whose progress counts go to standard error.
argv: cnt, surr, cpus."""
import sys, tsmovl
cnt, surr, cpus = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
db = {"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 2.5, 3.0], "c": [2.0, 3.0]}
tsmovl.genpsp(db, "a", 1.0, 1, zmin=1, cnt=cnt, surr=surr, seed=1, cpus=cpus)
