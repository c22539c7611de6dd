"""The Python module beside the command: heightmaps.generate(N) against `heightmap -n N` writing
the same map into a pipe, taken in turn, and the memory an array costs beyond its own bytes.

    python3 bench/python_bench.py HEIGHTMAP [N]      (with the module on PYTHONPATH)
"""
import resource
import statistics
import subprocess
import sys
import time

import heightmaps

command, size = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 8192
# First, while this process is small (a child starts with its parent's peak): a fresh
# interpreter, whose peak is then this one array's.
probe = f"""
import resource, numpy, heightmaps
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
heights = heightmaps.generate({size})
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(heights.nbytes, before * 1024, after * 1024)
"""
nbytes, before, after = map(int, subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True,
                                                text=True).stdout.split())
print(f"peak resident: {after / 2**20:.0f} MiB, of which the interpreter and numpy before the call "
      f"{before / 2**20:.0f} MiB; the call added {(after - before) / nbytes:.3f} x the array's {nbytes / 2**20:.0f} MiB")

pipe = f"'{command}' -q -n {size} -o - --format r16 | cat >/dev/null"
module, piped = [], []
heightmaps.generate(size)
for _ in range(7):
    start = time.perf_counter()
    heightmaps.generate(size)
    module.append(time.perf_counter() - start)
    start = time.perf_counter()
    subprocess.run(["sh", "-c", pipe], check=True)
    piped.append(time.perf_counter() - start)
ratios = [m / p for m, p in zip(module, piped)]
print(f"generate({size}): {statistics.median(module) * 1e3:.1f} ms; the command into a pipe: "
      f"{statistics.median(piped) * 1e3:.1f} ms; median ratio {statistics.median(ratios):.2f}")

