"""A map too large for one process as a Dask array, its blocks made on whichever workers.

    >>> import heightmaps.dask
    >>> land = heightmaps.dask.generate(65536, chunks=4096, seed=7, erode=100, thermal=100)
    >>> land.to_zarr("land.zarr")                           # each block computed where Dask puts it

Each block is a region of the map, made by itself and exactly the whole map's samples there.
With erosion, a block is made with the margin the steps reach (2 cells a step, hydraulic and
thermal alike) around it, eroded, and cut out: a block of B cells a side then costs a window of
B + 4 (erode + thermal) cells a side. Needs Dask (python3-dask); heightmaps itself does not.
"""
from typing import Any, Optional, Sequence, Union

import numpy
import numpy.typing

import dask
import dask.array

from . import _engine
from . import erode as _erode
from . import generate as _generate

__all__ = ["generate"]


def _map_rows(first: int, count: int, size: int, edge: bool, flip: bool) -> numpy.typing.NDArray[numpy.int64]:
    """The map rows (or, without flip, columns) that picture rows first .. first + count - 1 show."""
    rows = numpy.arange(first, first + count, dtype=numpy.int64)
    if flip:
        rows = (size if edge else size - 1) - rows
    return rows % size


def _wrapped(size: int, rows: tuple[int, int], cols: tuple[int, int], **options: Any) -> numpy.typing.NDArray[numpy.uint16]:
    """The map's cells at rows (from, count) and cols (from, count), each range wrapping at size."""
    def pieces(first: int, count: int) -> list[tuple[int, int]]:
        first %= size
        head = min(count, size - first)
        return [(first, head)] + ([(0, count - head)] if count > head else [])

    return numpy.block([[_generate(size, region=(y, x, h, w), **options) for x, w in pieces(*cols)]
                        for y, h in pieces(*rows)])


def _eroded_block(size: int, y: int, x: int, h: int, w: int, edge: bool, flip: bool, erode: int, thermal: int,
                  generate_options: dict[str, Any], erode_options: dict[str, Any]) -> numpy.typing.NDArray[numpy.uint16]:
    """Picture rows y .. y + h - 1 and columns x .. x + w - 1 of the eroded map."""
    margin = _engine.erosion_reach(erode, thermal)
    map_rows = _map_rows(y, h, size, edge, flip)
    map_cols = _map_rows(x, w, size, edge, False)
    # The rows a block shows are consecutive modulo the size (downwards when flipped); the
    # window runs from the first of them less the margin.
    top = int(map_rows[-1] if flip else map_rows[0])
    left = int(map_cols[0])
    span_y = min(size, int(numpy.ptp((map_rows - top) % size)) + 1 + 2 * margin)
    span_x = min(size, int(numpy.ptp((map_cols - left) % size)) + 1 + 2 * margin)
    from_y = top - margin if span_y < size else 0
    from_x = left - margin if span_x < size else 0
    window = _wrapped(size, (from_y, span_y), (from_x, span_x), **generate_options)
    eroded = _erode(window, erode, thermal=thermal, **erode_options)
    return eroded[numpy.ix_((map_rows - from_y) % size, (map_cols - from_x) % size)]


def _block(size: int, y: int, x: int, h: int, w: int, edge: bool, flip: bool, erode: int, thermal: int,
           generate_options: dict[str, Any], erode_options: dict[str, Any]) -> Any:
    if erode == 0 and thermal == 0:
        return _generate(size, region=(y, x, h, w), edge=edge, flip=flip, **generate_options)
    return _eroded_block(size, y, x, h, w, edge, flip, erode, thermal, generate_options, erode_options)


def generate(size: int, *, chunks: Union[int, Sequence[int]], erode: int = 0, thermal: int = 0, cells: int = 4,
             octaves: Optional[int] = None, persistence: float = 0.5, seed: int = 1, depth: int = 16,
             edge: bool = False, flip: bool = False, relief: Optional[float] = None, rain: Optional[float] = None,
             evaporation: Optional[float] = None, capacity: Optional[float] = None,
             erosion_rate: Optional[float] = None, deposition_rate: Optional[float] = None,
             depth_limit: Optional[float] = None, time_step: Optional[float] = None, talus: Optional[float] = None,
             slump: Optional[float] = None) -> dask.array.Array:
    """The map heightmaps.generate(size, ...) makes, eroded as heightmaps.erode(map, erode,
    thermal=thermal, ...) erodes it when erode or thermal is given, as a Dask array in blocks of
    chunks (one side for square blocks, or (rows, columns)); each block runs one thread of the
    engine, so that Dask's workers share the work."""
    side = size + 1 if edge else size
    eroding = erode != 0 or thermal != 0
    erode_options: dict[str, Any] = dict(relief=relief, rain=rain, evaporation=evaporation, capacity=capacity,
                                         erosion_rate=erosion_rate, deposition_rate=deposition_rate,
                                         depth_limit=depth_limit, time_step=time_step, talus=talus, slump=slump)
    if not eroding and any(v is not None for v in erode_options.values()):
        raise ValueError("relief, rain and the other erosion parameters go with erode or thermal")
    if eroding and depth != 16:
        raise ValueError("depth: erosion works on 16-bit samples, and depth=8 goes without erode and thermal")
    generate_options: dict[str, Any] = dict(cells=cells, octaves=octaves, persistence=persistence, seed=seed,
                                            threads=1)
    if not eroding:
        generate_options["depth"] = depth
    erode_options["threads"] = 1
    # The options are checked here, once, on a map's first cell and a step of a tiny map, rather
    # than on every worker.
    _generate(size, region=(0, 0, 1, 1), edge=edge, flip=flip, **generate_options)
    if eroding:
        _engine.erosion_reach(erode, thermal)
        _erode(numpy.zeros((2, 2), numpy.uint16), min(erode, 1), thermal=min(thermal, 1), **erode_options)
    rows, cols = dask.array.core.normalize_chunks(chunks, (side, side), dtype=numpy.uint16)
    dtype = numpy.uint8 if depth == 8 and not eroding else numpy.uint16
    block = dask.delayed(_block, pure=True)
    grid = []
    y = 0
    for h in rows:
        line, x = [], 0
        for w in cols:
            line.append(dask.array.from_delayed(
                block(size, y, x, h, w, edge, flip, erode, thermal, generate_options, erode_options),
                (h, w), dtype=dtype))
            x += w
        grid.append(line)
        y += h
    return dask.array.block(grid)
