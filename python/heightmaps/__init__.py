"""Seamlessly tileable height maps and their erosion, as numpy arrays.

    >>> import heightmaps
    >>> heights = heightmaps.generate(1024, seed=7)       # uint16, 1024 x 1024
    >>> land = heightmaps.erode(heights, 1000, thermal=1000)
    >>> drained = heightmaps.rivers(heights, 150)          # valleys that drain to the lowest ground
    >>> normals = heightmaps.derive(land, "normals")        # uint8 RGB, as heightmap --normals writes it
    >>> heightmaps.save("land.png", land)                   # as heightmap -o land.png writes it
    >>> again = heightmaps.load("land.png")

The samples are exactly those the heightmap command writes for the same arguments.
"""
import os
from typing import Callable, Literal, Optional, Sequence, Union, overload

import numpy
import numpy.typing

from . import _engine
from ._engine import __version__

__all__ = ["generate", "erode", "rivers", "derive", "save", "load", "__version__"]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Plain functions over the compiled ones: they pickle by reference (heightmaps.generate), as
# numpy's do, so that they can be sent to other processes (multiprocessing, Dask), and
# inspect.signature, help() and Python's own argument errors see their real signatures.


# generate's array is uint16 unless depth says 8, and float32 heights with dtype=numpy.float32:
# what a type checker is told, so that erode(generate(...), ...) checks.
@overload
def generate(size: int, *, cells: int = 4, octaves: Optional[int] = None, persistence: float = 0.5, seed: int = 1,
             depth: Literal[16] = 16, region: Optional[Sequence[int]] = None, edge: bool = False,
             flip: bool = False, threads: Optional[int] = None, dtype: None = None, relief: None = None,
             cell_size: None = None) -> numpy.typing.NDArray[numpy.uint16]: ...


@overload
def generate(size: int, *, cells: int = 4, octaves: Optional[int] = None, persistence: float = 0.5, seed: int = 1,
             depth: Literal[8], region: Optional[Sequence[int]] = None, edge: bool = False, flip: bool = False,
             threads: Optional[int] = None, dtype: None = None, relief: None = None,
             cell_size: None = None) -> numpy.typing.NDArray[numpy.uint8]: ...


@overload
def generate(size: int, *, cells: int = 4, octaves: Optional[int] = None, persistence: float = 0.5, seed: int = 1,
             depth: Literal[16] = 16, region: Optional[Sequence[int]] = None, edge: bool = False,
             flip: bool = False, threads: Optional[int] = None, dtype: type[numpy.float32],
             relief: Optional[float] = None,
             cell_size: Optional[float] = None) -> numpy.typing.NDArray[numpy.float32]: ...


@overload
def generate(size: int, *, cells: int = 4, octaves: Optional[int] = None, persistence: float = 0.5, seed: int = 1,
             depth: int = 16, region: Optional[Sequence[int]] = None, edge: bool = False, flip: bool = False,
             threads: Optional[int] = None, dtype: None = None, relief: None = None,
             cell_size: None = None) -> numpy.typing.NDArray[numpy.uint16] | numpy.typing.NDArray[numpy.uint8]:
    ...


def generate(size: int, *, cells: int = 4, octaves: Optional[int] = None, persistence: float = 0.5, seed: int = 1,
             depth: int = 16, region: Optional[Sequence[int]] = None, edge: bool = False, flip: bool = False,
             threads: Optional[int] = None, dtype: Optional[type[numpy.float32]] = None,
             relief: Optional[float] = None, cell_size: Optional[float] = None
             ) -> numpy.typing.NDArray[numpy.uint16] | numpy.typing.NDArray[numpy.uint8] | \
        numpy.typing.NDArray[numpy.float32]:
    return _engine.generate(size, cells=cells, octaves=octaves, persistence=persistence, seed=seed, depth=depth,
                            region=region, edge=edge, flip=flip, threads=threads, dtype=dtype, relief=relief,
                            cell_size=cell_size)


def erode(heights: numpy.typing.NDArray[numpy.uint16], steps: int, *, thermal: int = 0,
          relief: Optional[float] = None, rain: Optional[float] = None, evaporation: Optional[float] = None,
          capacity: Optional[float] = None, erosion_rate: Optional[float] = None,
          deposition_rate: Optional[float] = None, depth_limit: Optional[float] = None,
          time_step: Optional[float] = None, talus: Optional[float] = None, slump: Optional[float] = None,
          threads: Optional[int] = None, edge: bool = False,
          progress: Optional[Callable[[float], object]] = None) -> numpy.typing.NDArray[numpy.uint16]:
    return _engine.erode(heights, steps, thermal=thermal, relief=relief, rain=rain, evaporation=evaporation,
                         capacity=capacity, erosion_rate=erosion_rate, deposition_rate=deposition_rate,
                         depth_limit=depth_limit, time_step=time_step, talus=talus, slump=slump, threads=threads,
                         edge=edge, progress=progress)


def rivers(heights: numpy.typing.NDArray[numpy.uint16], steps: int, *, relief: Optional[float] = None,
           uplift: Optional[float] = None, incision: Optional[float] = None, concavity: Optional[float] = None,
           diffusion: Optional[float] = None, river_time_step: Optional[float] = None,
           talus: Optional[float] = None, threads: Optional[int] = None, edge: bool = False,
           progress: Optional[Callable[[float], object]] = None) -> numpy.typing.NDArray[numpy.uint16]:
    return _engine.rivers(heights, steps, relief=relief, uplift=uplift, incision=incision, concavity=concavity,
                          diffusion=diffusion, river_time_step=river_time_step, talus=talus, threads=threads,
                          edge=edge, progress=progress)


def derive(heights: numpy.typing.NDArray[numpy.uint16], kind: str, *, relief: Optional[float] = None,
           convention: str = "opengl", depth: int = 8, bands: Optional[Sequence[float]] = None,
           edge: bool = False
           ) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8] | \
        numpy.typing.NDArray[numpy.uint16]:
    return _engine.derive(heights, kind, relief=relief, convention=convention, depth=depth, bands=bands, edge=edge)


def save(path: _Path, heights: numpy.typing.NDArray[numpy.uint16] | numpy.typing.NDArray[numpy.uint8] |
         numpy.typing.NDArray[numpy.float32], *, compress: Literal["deflate", "zstd"] = "deflate",
         tiled: bool = False) -> None:
    _engine.save(path, heights, compress=compress, tiled=tiled)


def load(path: _Path, *, size: Optional[int] = None, dtype: Optional[type[numpy.float32]] = None
         ) -> numpy.typing.NDArray[numpy.uint16] | numpy.typing.NDArray[numpy.float32]:
    return _engine.load(path, size=size, dtype=dtype)


for _function in (generate, erode, rivers, derive, save, load):
    _function.__doc__ = getattr(_engine, _function.__name__).__doc__
del _function
