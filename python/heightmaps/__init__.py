"""Seamlessly tileable height maps and their erosion, as numpy arrays.

    >>> import heightmaps
    >>> heights = heightmaps.generate(1024, seed=7)       # uint16, 1024 x 1024
    >>> land = heightmaps.erode(heights, 1000, thermal=1000)
    >>> drained = heightmaps.rivers(heights, 150)          # valleys that drain to the lowest ground

The samples are exactly those the heightmap command writes for the same arguments.
"""
from ._engine import __version__, erode, generate, rivers

__all__ = ["generate", "erode", "rivers", "__version__"]
