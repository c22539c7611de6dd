"""heightmaps.dask on a cluster of 1 and of 4 worker processes (one thread each) on the loopback:
the same map in the same blocks, reduced on the workers so that no block travels back, taken in
turn, five times each; the median of each and their ratio.

    python3 bench/dask_bench.py [N] [BLOCK]      (with the module on PYTHONPATH; 16384 and 2048)
"""
import statistics
import sys
import time

import distributed

import heightmaps.dask


def main() -> None:
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 16384
    block = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    clusters = {n: distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                            dashboard_address=None) for n in (1, 4)}
    clients = {n: distributed.Client(c, set_as_default=False) for n, c in clusters.items()}
    land = heightmaps.dask.generate(size, chunks=block, seed=7)
    times: dict[int, list[float]] = {1: [], 4: []}
    for _ in range(5):
        for n, client in clients.items():
            start = time.perf_counter()
            client.compute(land.max()).result()
            times[n].append(time.perf_counter() - start)
    one, four = statistics.median(times[1]), statistics.median(times[4])
    print(f"{size}² in {block}² blocks: 1 worker {one:.2f} s, 4 workers {four:.2f} s: {one / four:.2f} x")
    for client in clients.values():
        client.close()
    for cluster in clusters.values():
        cluster.close()


# Worker processes start by importing this file: only the parent runs the benchmark.
if __name__ == "__main__":
    main()
