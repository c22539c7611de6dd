"""scripts/landform against surfaces whose statistics are known in closed form."""
import importlib.machinery
import importlib.util
import math
import pathlib

import numpy
import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "landform"
_loader = importlib.machinery.SourceFileLoader("landform", str(SCRIPT))
_spec = importlib.util.spec_from_loader("landform", _loader)
landform = importlib.util.module_from_spec(_spec)
_loader.exec_module(landform)

N = 64


def measure(z):
    """The statistics of heights z given in cell widths (as samples at a relief of 65535)."""
    return landform.measure(numpy.asarray(z, float), 65535.0)


def test_a_plane_has_no_depression_and_its_one_slope():
    y, x = numpy.mgrid[0:N, 0:N]
    stats = measure(0.5 * x + 0.25 * y)
    assert stats["depressions: area"] == 0 and stats["pits"] == 0
    assert stats["hypsometric integral"] == pytest.approx(0.5)
    want = math.degrees(math.atan(math.hypot(0.5, 0.25)))  # 29.2 degrees everywhere
    assert stats["steeper than 30 degrees"] == 0
    assert stats["slope histogram by 10 degrees"][int(want // 10)] == pytest.approx(1.0)


def test_a_cone_is_filled_to_its_lowest_rim():
    """z = r around the middle: filled to the height R = (N - 1) / 2 of the edge's middle cells,
    over the disc of radius R, to a mean depth of R / 3."""
    y, x = numpy.mgrid[0:N, 0:N] - (N - 1) / 2
    stats = measure(numpy.hypot(y, x))
    radius = (N - 1) / 2
    assert stats["depressions: area"] == pytest.approx(math.pi * radius**2 / N**2, abs=0.01)
    assert stats["depressions: mean depth"] == pytest.approx(radius / 3, rel=0.03)
    # The mean distance to the middle of a square of side a is a (sqrt 2 + ln(1 + sqrt 2)) / 6,
    # the largest a / sqrt 2.
    mean_over_most = (math.sqrt(2) + math.log(1 + math.sqrt(2))) / 6 * math.sqrt(2)
    assert stats["hypsometric integral"] == pytest.approx(mean_over_most, abs=0.005)


def test_pits_are_the_cells_below_all_their_neighbours():
    y, x = numpy.mgrid[0:N, 0:N]
    z = 0.1 * x + 0.1 * y
    for py, px in ((10, 10), (20, 40), (50, 30)):
        z[py, px] -= 5
    z[30, 31] -= 0.05  # lower than some neighbours only
    stats = measure(z)
    assert stats["pits"] == pytest.approx(3 / N**2)


def test_the_spectrum_tells_the_axes_from_the_diagonals():
    y, x = numpy.mgrid[0:N, 0:N]
    along_axis = numpy.cos(2 * math.pi * x / 6.4)
    along_diagonal = numpy.cos(2 * math.pi * (x + y) / 8)  # wavelength 8 / sqrt 2, about 5.7 cells
    assert measure(along_axis + 0.001 * along_diagonal)["axis/diagonal 4-8"] > 100
    assert measure(along_diagonal + 0.001 * along_axis)["axis/diagonal 4-8"] < 0.01
