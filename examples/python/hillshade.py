"""A 512 x 512 map of the seed 7, eroded, as a hillshade tiled 2 x 2 in land.png (numpy and matplotlib)."""
import heightmaps
import matplotlib.pyplot as plt
import numpy as np

heights = heightmaps.generate(512, seed=7)            # uint16, 512 x 512, tiling both ways
land = heightmaps.erode(heights, 500, thermal=500)    # as heightmap --erode 500 --thermal 500 does
z = land * (128 / 65535) / 2                          # in cell widths (--relief 128), halved for the light
# Lambert's shading lit from the north-west; np.roll wraps around, as the map does.
gx = (np.roll(z, -1, axis=1) - np.roll(z, 1, axis=1)) / 2
gy = (np.roll(z, -1, axis=0) - np.roll(z, 1, axis=0)) / 2
shade = (gx + gy + 1.5) / np.sqrt((gx**2 + gy**2 + 1) * 4.25)
plt.imsave("land.png", np.tile(shade, (2, 2)), cmap="gray", vmin=0, vmax=1)   # 2 x 2: no seam
