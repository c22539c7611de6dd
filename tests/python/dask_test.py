"""heightmaps.dask against the command: every block, on whichever worker, is the whole map's samples there."""
import os
import subprocess

import numpy
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import heightmaps.dask  # noqa: E402  (after the skips: Dask is optional)

HEIGHTMAP = os.environ["HEIGHTMAP"]
COMMAND_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def r16(side, *args):
    run = subprocess.run([HEIGHTMAP, "-q", *args, "-o", "-", "--format", "r16"], capture_output=True, check=True,
                         env=COMMAND_ENV)
    return numpy.frombuffer(run.stdout, "<u2").reshape(side, side)


@pytest.fixture(scope="module")
def client():
    """Four worker processes on the loopback, as a cluster of separate machines would run the blocks."""
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def test_blocks_made_on_worker_processes_are_the_commands_map(client, tmp_path):
    """Blocks of uneven sides, and the edge of an edge map, written through Zarr and read back."""
    land = heightmaps.dask.generate(512, chunks=(128, 100), seed=9)
    assert land.chunks == ((128,) * 4, (100,) * 5 + (12,))
    expected = r16(512, "-n", "512", "-s", "9")
    assert (land.compute() == expected).all()
    zarr = pytest.importorskip("zarr")
    land.to_zarr(str(tmp_path / "land.zarr"))
    assert (zarr.open(str(tmp_path / "land.zarr"))[:] == expected).all()
    edged = heightmaps.dask.generate(96, chunks=40, seed=2, edge=True, flip=True, cells=3)
    assert (edged.compute() == r16(97, "-n", "96", "-s", "2", "--edge", "--flip", "-c", "3")).all()


@pytest.mark.parametrize("options, args", [
    (dict(erode=6, thermal=4), ["--erode", "6", "--thermal", "4"]),
    # A margin (2 cells a step) wider than the map: each block erodes the whole period.
    (dict(erode=20, thermal=20, rain=0.3), ["--erode", "20", "--thermal", "20", "--rain", "0.3"]),
    (dict(erode=5, edge=True, flip=True), ["--erode", "5", "--edge", "--flip"]),
])
def test_an_eroded_block_with_its_margin_is_the_eroded_whole_there(client, options, args):
    side = 65 if options.get("edge") else 64
    land = heightmaps.dask.generate(64, chunks=(24, 17), seed=5, **options)
    assert (land.compute() == r16(side, "-n", "64", "-s", "5", *args)).all()


@pytest.mark.parametrize("options, says", [
    (dict(depth=8, erode=3), "depth=8 goes without erode"),
    (dict(rain=0.2), "go with erode or thermal"),
    (dict(erode=-1), "erode"),
    (dict(seed=-1), "seed"),
    (dict(persistence=0.0), "persistence"),
])
def test_a_bad_option_is_refused_when_the_array_is_made_not_on_a_worker(options, says):
    with pytest.raises((ValueError, OverflowError, TypeError), match=says):
        heightmaps.dask.generate(64, chunks=32, **options)
