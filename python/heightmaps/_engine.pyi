import os
from typing import Callable, Optional, Sequence, Union

import numpy
import numpy.typing

__version__: str

def generate(
    size: int,
    *,
    cells: int = 4,
    octaves: Optional[int] = None,
    persistence: float = 0.5,
    seed: int = 1,
    depth: int = 16,
    region: Optional[Sequence[int]] = None,
    edge: bool = False,
    flip: bool = False,
    threads: Optional[int] = None,
    dtype: Optional[type[numpy.float32]] = None,
    relief: Optional[float] = None,
    cell_size: Optional[float] = None,
) -> numpy.typing.NDArray[numpy.uint16] | numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.float32]:
    """A seamlessly tileable height map, as heightmap writes it: uint16 samples, or uint8 with depth=8,
    or float32 heights in ground units with dtype=numpy.float32."""

def erode(
    heights: numpy.typing.NDArray[numpy.uint16],
    steps: int,
    *,
    thermal: int = 0,
    relief: Optional[float] = None,
    rain: Optional[float] = None,
    evaporation: Optional[float] = None,
    capacity: Optional[float] = None,
    erosion_rate: Optional[float] = None,
    deposition_rate: Optional[float] = None,
    depth_limit: Optional[float] = None,
    time_step: Optional[float] = None,
    talus: Optional[float] = None,
    slump: Optional[float] = None,
    threads: Optional[int] = None,
    edge: bool = False,
    progress: Optional[Callable[[float], object]] = None,
) -> numpy.typing.NDArray[numpy.uint16]:
    """heights eroded as a map that tiles both ways, as heightmap --input FILE --erode does."""

def rivers(
    heights: numpy.typing.NDArray[numpy.uint16],
    steps: int,
    *,
    relief: Optional[float] = None,
    uplift: Optional[float] = None,
    incision: Optional[float] = None,
    concavity: Optional[float] = None,
    diffusion: Optional[float] = None,
    river_time_step: Optional[float] = None,
    talus: Optional[float] = None,
    threads: Optional[int] = None,
    edge: bool = False,
    progress: Optional[Callable[[float], object]] = None,
) -> numpy.typing.NDArray[numpy.uint16]:
    """heights drained as a map that tiles both ways, as heightmap --input FILE --rivers does."""

def save(
    path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]],
    heights: numpy.typing.NDArray[numpy.uint16] | numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.float32],
    *,
    compress: str = 'deflate',
    tiled: bool = False,
) -> None:
    """heights written to path as heightmap -o path writes a map, the format by the extension."""

def load(
    path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]],
    *,
    size: Optional[int] = None,
    dtype: Optional[type[numpy.float32]] = None,
) -> numpy.typing.NDArray[numpy.uint16] | numpy.typing.NDArray[numpy.float32]:
    """The samples of the map file at path, as heightmap --input reads them, or with
    dtype=numpy.float32 the heights of a file of heights."""

def derive(
    heights: numpy.typing.NDArray[numpy.uint16],
    kind: str,
    *,
    relief: Optional[float] = None,
    convention: str = 'opengl',
    depth: int = 8,
    bands: Optional[Sequence[float]] = None,
    edge: bool = False,
) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.uint16]:
    """The slope, normals, splat weights or flow of heights, as heightmap's --slope, --normals, --splat and --flow."""

def erosion_reach(erode: int, thermal: int) -> int:
    """The margin in cells that the steps reach."""
