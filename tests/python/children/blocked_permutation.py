"""genpsp with the blocked permutation; prints the spectrum.
argv: the database (a Python literal), the block width."""
import sys, tsmovl
db, delta = eval(sys.argv[1]), float(sys.argv[2])
print(tsmovl.genpsp(db, "a", 0.01, 0.5, zmin=1, cnt=2, seed=1, cpus=1, surr="b",
                    delta=delta))
