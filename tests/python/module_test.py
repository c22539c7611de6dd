"""The Python module against the command: the same samples, byte for byte, and the same refusals."""
import ast
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy
import pytest

import heightmaps

HEIGHTMAP = os.environ["HEIGHTMAP"]
# A sanitizer build preloads its runtime for the interpreter; the command has its own.
COMMAND_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def command(*args):
    """heightmap's standard output for args (and its exit status and standard error)."""
    run = subprocess.run([HEIGHTMAP, "-q", *args], capture_output=True, check=False, env=COMMAND_ENV)
    return run.returncode, run.stdout, run.stderr.decode()


def r16(*args):
    status, out, err = command(*args, "-o", "-", "--format", "r16")
    assert status == 0, err
    return out


def pgm_samples(data):
    """The header's width, height and largest value, and the samples after it (big-endian when 16-bit)."""
    fields, at = [], 2
    while len(fields) < 3:
        while data[at : at + 1].isspace() or data[at : at + 1] == b"#":
            at = data.index(b"\n", at) + 1 if data[at : at + 1] == b"#" else at + 1
        end = at
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    wid, hgt, top = fields
    kind = "u1" if top < 256 else ">u2"
    return numpy.frombuffer(data[at + 1 :], kind).reshape(hgt, wid), top


# Arguments of generate and the command's options for the same map: layers, seeds up to 2^64 - 1,
# the edge, flipping, regions across bands and across pieces of a wide row.
MAPS = [
    (dict(size=64, seed=7), ["-n", "64", "-s", "7"]),
    (dict(size=96, cells=3, octaves=2, persistence=0.7, seed=2**64 - 1, edge=True, flip=True),
     ["-n", "96", "-c", "3", "-k", "2", "-p", "0.7", "-s", "18446744073709551615", "--edge", "--flip"]),
    (dict(size=128, cells=1, persistence=1.7, seed=5, region=(60, 3, 69, 126), edge=True, flip=True, threads=3),
     ["-n", "128", "-c", "1", "-p", "1.7", "-s", "5", "--region", "60,3,69,126", "--edge", "--flip"]),
    (dict(size=2**17, seed=3, region=(5, 65530, 2, 20)), ["-n", "131072", "-s", "3", "--region", "5,65530,2,20"]),
    (dict(size=256, seed=11, threads=5), ["-n", "256", "-s", "11"]),
]


@pytest.mark.parametrize("kwargs,args", MAPS)
def test_generate_makes_the_commands_samples(kwargs, args):
    heights = heightmaps.generate(**kwargs)
    assert heights.dtype == numpy.uint16 and heights.flags.c_contiguous
    want = r16(*args)
    assert heights.shape[0] * heights.shape[1] * 2 == len(want)
    assert heights.astype("<u2").tobytes() == want


def test_eight_bits_are_the_commands_pgm():
    heights = heightmaps.generate(80, cells=5, seed=9, depth=8, flip=True)
    status, out, err = command("-n", "80", "-c", "5", "-s", "9", "--depth", "8", "--flip", "-o", "-", "--format", "pgm")
    assert status == 0, err
    want, top = pgm_samples(out)
    assert heights.dtype == numpy.uint8 and top == 255
    assert numpy.array_equal(heights, want)


def test_float_heights_are_the_values_the_samples_are_rounded_from():
    # With relief 65535 a value is its own height: the samples are its rounding, in float.
    for kwargs in [{}, {"region": (5, 30, 9, 60), "edge": True, "flip": True, "cells": 3, "size": 96}]:
        args = {"size": 64, "seed": 4, **kwargs}
        samples = heightmaps.generate(**args)
        values = heightmaps.generate(**args, dtype=numpy.float32, relief=65535)
        assert values.dtype == numpy.float32 and values.shape == samples.shape
        assert (numpy.minimum(values + numpy.float32(0.5), numpy.float32(65535)).astype(numpy.int32) == samples).all()
        assert (values != samples).any()
    # In ground units: the full range is relief cells of cell_size each (128 and 1 unless given).
    values = heightmaps.generate(64, seed=4, dtype=numpy.float32, relief=65535)
    metres = heightmaps.generate(64, seed=4, dtype="float32", relief=300, cell_size=2.5)
    assert (metres == (values.astype(numpy.float64) * (300 / 65535 * 2.5)).astype(numpy.float32)).all()
    assert (heightmaps.generate(64, seed=4, dtype=numpy.float32) ==
            (values.astype(numpy.float64) * (128 / 65535)).astype(numpy.float32)).all()


@pytest.mark.parametrize("kwargs, error, says", [
    ({"dtype": numpy.float64}, TypeError, "dtype: None (samples of depth bits) or numpy.float32"),
    ({"relief": 300}, ValueError, "relief goes with dtype=numpy.float32"),
    ({"cell_size": 2}, ValueError, "cell_size goes with dtype=numpy.float32"),
    ({"dtype": numpy.float32, "depth": 8}, ValueError, "depth goes with samples"),
    ({"dtype": numpy.float32, "cell_size": 0}, ValueError, "cell_size: 0 is not a number above 0, up to 1000000000"),
    ({"dtype": numpy.float32, "cell_size": True}, TypeError, "cell_size: a float is needed, not bool"),
    ({"dtype": numpy.float32, "relief": -1}, ValueError, "relief: -1 is not a number from 0.01"),
])
def test_float_heights_refuse_what_has_no_meaning_for_them(kwargs, error, says):
    with pytest.raises(error, match=re.escape(says)):
        heightmaps.generate(64, **kwargs)


def test_any_thread_count_makes_the_same_samples():
    arrays = [heightmaps.generate(192, seed=4, edge=True, threads=n) for n in (1, 2, 7)]
    assert all(numpy.array_equal(arrays[0], a) for a in arrays[1:])


def write_pgm16(path, heights):
    hgt, wid = heights.shape
    path.write_bytes(b"P5 %d %d 65535\n" % (wid, hgt) + heights.astype(">u2").tobytes())


def test_erode_is_the_commands_erosion_of_its_input(tmp_path):
    # A map that is not square, taken with strides, eroded with parameters of its own.
    base = heightmaps.generate(128, seed=6)
    heights = base[::2, 1:121:2]
    before = heights.copy()
    land = heightmaps.erode(heights, 12, thermal=7, relief=300, rain=0.2, talus=20, threads=3)
    assert numpy.array_equal(heights, before)
    assert land.dtype == numpy.uint16 and land.shape == heights.shape
    assert not numpy.array_equal(land, heights)
    source = tmp_path / "in.pgm"
    write_pgm16(source, heights)
    want = r16("--input", str(source), "--erode", "12", "--thermal", "7", "--relief", "300", "--rain", "0.2",
               "--talus", "20")
    assert land.astype("<u2").tobytes() == want
    assert numpy.array_equal(heightmaps.erode(heights, 12, thermal=7, relief=300, rain=0.2, talus=20, threads=1),
                             land)


def test_no_steps_give_a_copy():
    heights = heightmaps.generate(32)
    same = heightmaps.erode(heights, 0)
    assert numpy.array_equal(same, heights) and not numpy.shares_memory(same, heights)


def pgm_bytes(heights):
    """The binary PGM that heightmap writes of these samples."""
    top = 255 if heights.dtype == numpy.uint8 else 65535
    hgt, wid = heights.shape
    return b"P5\n%d %d\n%d\n" % (wid, hgt, top) + heights.astype(">u2" if top == 65535 else "u1").tobytes()


# The command's pinned digests (tests/heightmap_program_test.cpp) of the argument sets that the
# module can make: the samples of given arguments never change, in either face.
PINNED = [
    (lambda: heightmaps.generate(256, seed=1), "r16", "c7f679bd66f4634f851fa4ccb10738664c904b65285219547d43dde866d2e133"),
    (lambda: heightmaps.generate(256, seed=2**64 - 1, persistence=1.7), "r16",
     "e6fe15ae82e5ce1271c35f88c86ae0f81d54af92f927a5a9fbe446d702df3e6f"),
    (lambda: heightmaps.generate(200, cells=5, edge=True, flip=True), "pgm",
     "71f61766186da5b1bb5eef10d8b195a496840982251fe3747733275effd57362"),
    (lambda: heightmaps.generate(4032, cells=63, region=(3990, 3990, 33, 42), edge=True), "r16",
     "79a618bf39f593d0b25ea25769a7fe39fe1a4842d71f444b44bd501891c5d2d8"),
    (lambda: heightmaps.generate(1024, seed=3, depth=8), "pgm",
     "61752c250a7123af8ccfe5b3af93e31690cf94674f8b93af032dc9dcb7af7b65"),
    (lambda: heightmaps.generate(64, cells=1, octaves=6, persistence=1e6), "r16",
     "8a9c99c4c245d98bb07f6d8d583efde8ce9ed3e2aa0be2fd80a3b6d384ef9445"),
    (lambda: heightmaps.erode(heightmaps.generate(256), 100, thermal=100), "r16",
     "bf5c71589fbf9e1e112d8391f3cebb09236ec0c79db528611d58d0b8f467917a"),
    (lambda: heightmaps.erode(heightmaps.generate(96, cells=3), 0, thermal=40, relief=3000, talus=30), "r16",
     "c2b853f5a1e13a31116aed41ab4e7de0d7ba5e3c8e5aaf7612f2d8b6cd78600d"),
]


@pytest.mark.parametrize("make,form,digest", PINNED)
def test_the_samples_of_given_arguments_never_change(make, form, digest):
    heights = make()
    data = heights.astype("<u2").tobytes() if form == "r16" else pgm_bytes(heights)
    assert hashlib.sha256(data).hexdigest() == digest


# Values the command refuses, refused by the same checks, in the words of Python's arguments:
# "seed: -1", not "--seed: '-1'".
REFUSED = [
    (heightmaps.generate, dict(size=100, cells=3), ["-n", "100", "-c", "3"],
     "size=100 is no whole multiple of 6 (twice cells=3): 96 or 102 would work"),
    (heightmaps.generate, dict(size=64, seed=-1), ["-n", "64", "-s", "-1"],
     "seed: -1 is not a whole number from 0 to 18446744073709551615"),
    (heightmaps.generate, dict(size=64, seed=2**64), ["-n", "64", "-s", "18446744073709551616"],
     "seed: 18446744073709551616 is not a whole number from 0 to 18446744073709551615"),
    (heightmaps.generate, dict(size=0), ["-n", "0"], "size: 0 is not a whole number from 1 to 1073741824"),
    (heightmaps.generate, dict(size=1025), ["-n", "1025"],
     "size=1025 is no whole multiple of 8 (twice cells=4): 1024 or 1032 would work, and size=1024 edge=True writes "
     "1025 samples a side"),
    (heightmaps.generate, dict(size=64, octaves=6), ["-n", "64", "-k", "6"],
     "size=64 is no whole multiple of 128 (cells=4 times 2^5): 128 would work"),
    (heightmaps.generate, dict(size=64, depth=12), ["-n", "64", "-d", "12"], "depth: 12 is neither 8 nor 16"),
    (heightmaps.generate, dict(size=64, persistence=0), ["-n", "64", "-p", "0"],
     "persistence: 0 is not a number above 0"),
    (heightmaps.generate, dict(size=64, persistence=float("nan")), ["-n", "64", "-p", "nan"],
     "persistence: nan is not a number above 0"),
    (heightmaps.generate, dict(size=64, persistence=10**400), ["-n", "64", "-p", "1" + "0" * 400],
     "persistence: 1" + "0" * 400 + " is not a number above 0"),
    (heightmaps.generate, dict(size=64, region=(0, 60, 5, 5)), ["-n", "64", "--region", "0,60,5,5"],
     "region=0,60,5,5 leaves the 64 x 64 picture"),
    (heightmaps.generate, dict(size=64, region=(0, 0, 0, 5)), ["-n", "64", "--region", "0,0,0,5"],
     "region: 0,0,0,5 is not Y,X,H,W: four whole numbers, H and W at least 1"),
    (heightmaps.generate, dict(size=64, threads=0), ["-n", "64", "-j", "0"],
     "threads: 0 is not a whole number from 1 to 1024"),
    (heightmaps.erode, dict(steps=-1), ["--erode", "-1"], "steps: -1 is not a whole number from 0 to 1000000"),
    (heightmaps.erode, dict(steps=5, relief=0), ["--erode", "5", "--relief", "0"],
     "relief: 0 is not a number from 0.01 to 1000000"),
    (heightmaps.erode, dict(steps=5, relief=1e-300), ["--erode", "5", "--relief", "1e-300"],
     "relief: 1e-300 is not a number from 0.01 to 1000000"),
    (heightmaps.erode, dict(steps=5, capacity=100), ["--erode", "5", "--capacity", "100"],
     "capacity: 100 is not a number from 0 to 10"),
    (heightmaps.erode, dict(steps=5, talus=90), ["--erode", "5", "--talus", "90"],
     "talus: 90 is not a number from 0 to below 90"),
    (heightmaps.erode, dict(steps=0, rain=0.5), ["--rain", "0.5"], "rain goes with steps or thermal"),
    (heightmaps.erode, dict(steps=5, evaporation=30, time_step=0.05), ["--erode", "5", "--evaporation", "30"],
     "evaporation=30 at time_step=0.05 would take more water than a cell holds in a step"),
    (heightmaps.rivers, dict(steps=5, diffusion=1), ["--rivers", "5", "--diffusion", "1"],
     "diffusion=1 at river_time_step=1 is more than 0.25, past which creep is unstable"),
    (heightmaps.rivers, dict(steps=5, concavity=0), ["--rivers", "5", "--concavity", "0"],
     "concavity: 0 is not a number above 0, up to 1"),
]


@pytest.mark.parametrize("function,kwargs,args,says", REFUSED)
def test_refusals_are_the_commands_in_pythons_words(function, kwargs, args, says, tmp_path):
    if function is not heightmaps.generate:
        source = tmp_path / "in.pgm"
        write_pgm16(source, numpy.zeros((4, 4), numpy.uint16))
        args = ["--input", str(source), *args]
        kwargs = dict(heights=numpy.zeros((4, 4), numpy.uint16), **kwargs)
    status, _, _ = command(*args, "-o", "-", "--format", "pgm")
    assert status == 2
    with pytest.raises(ValueError) as refused:
        function(**kwargs)
    assert str(refused.value) == says


@pytest.mark.parametrize("call", [
    lambda: heightmaps.generate(64.0),
    lambda: heightmaps.generate("64"),
    lambda: heightmaps.generate(64, seed=1.5),
    lambda: heightmaps.generate(64, region=5),
    lambda: heightmaps.generate(64, region=(0, 0, 5)),
    lambda: heightmaps.generate(64, region=(0, 0, 5, 5, 5)),
    lambda: heightmaps.generate(64, seed=True),
    lambda: heightmaps.generate(64, persistence=True),
    lambda: heightmaps.erode(numpy.zeros((4, 4), numpy.uint16), True),
    lambda: heightmaps.erode(numpy.zeros((4, 4), numpy.float32), 5),
    lambda: heightmaps.erode([[1, 2], [3, 4]], 5),
    lambda: heightmaps.erode(numpy.zeros((4, 4), numpy.uint16), 5, relief="high"),
])
def test_values_of_another_type_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_erode_takes_a_grid_only():
    for shape in [(4,), (2, 2, 2), (0, 4)]:
        with pytest.raises(ValueError):
            heightmaps.erode(numpy.zeros(shape, numpy.uint16), 1)


def stub_signature(node):
    """name(a, *, b=1, ...) of a function in the stub, as the docstrings write it."""
    args = node.args
    words = [a.arg for a in args.args]
    if args.kwonlyargs:
        words.append("*")
        words += [a.arg + "=" + ast.unparse(d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return node.name + "(" + ", ".join(words) + ")"


def test_the_stub_matches_the_functions():
    stub = pathlib.Path(heightmaps.__file__).parent / "_engine.pyi"
    assert (stub.parent / "py.typed").exists()
    functions = [n for n in ast.parse(stub.read_text()).body if isinstance(n, ast.FunctionDef)]
    assert sorted(f.name for f in functions) == ["derive", "erode", "erosion_reach", "generate", "load", "rivers",
                                                 "save"]
    for f in functions:
        # erosion_reach is the engine's own, for heightmaps.dask.
        assert getattr(heightmaps._engine, f.name).__doc__.splitlines()[0] == stub_signature(f)


def test_a_real_value_goes_through_whole():
    """Every digit of a float reaches the engine: 0.1234567891234 is not 0.123457."""
    p = 0.1234567891234
    assert heightmaps.generate(64, persistence=p).tobytes() == r16("-n", "64", "-p", repr(p))


def test_big_endian_samples_are_taken_as_their_values():
    heights = heightmaps.generate(32, seed=3)
    assert numpy.array_equal(heightmaps.erode(heights.astype(">u2"), 3), heightmaps.erode(heights, 3))


def test_a_map_larger_than_the_memory_says_its_size():
    with pytest.raises(MemoryError) as refused:
        heightmaps.generate(1 << 20)
    assert str(refused.value).startswith("1048576 x 1048576 samples of the map take 2048.0 GiB of memory, "
                                         "more than ")


def test_held_samples_are_a_warning():
    """Parameters that carry more than the relief has room for say so, and the rest holds."""
    with pytest.warns(RuntimeWarning, match="samples of the eroded map went past the 16-bit range"):
        heightmaps.erode(heightmaps.generate(64), 50, capacity=10, erosion_rate=1)


LOCALE_SCRIPT = """
import locale, sys
locale.setlocale(locale.LC_ALL, "")
assert locale.localeconv()["decimal_point"] == ","
import heightmaps
sys.stdout.buffer.write(heightmaps.generate(64, persistence=0.7).tobytes())
heightmaps.erode(heightmaps.generate(16), 2, relief=300.5)
"""


def test_a_comma_decimal_locale_changes_nothing(tmp_path):
    """A notebook that sets the user's locale (here German, which writes 0,5) gets the same map."""
    if shutil.which("localedef") is None:
        pytest.skip("no localedef here to make a locale with")
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                          capture_output=True)
    if not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip("no de_DE locale source here: " + made.stderr.decode())
    env = dict(os.environ, LOCPATH=str(tmp_path), LC_ALL="de_DE.UTF-8")
    run = subprocess.run([sys.executable, "-c", LOCALE_SCRIPT], env=env, capture_output=True)
    assert run.returncode == 0, run.stderr.decode()
    assert run.stdout == r16("-n", "64", "-p", "0.7")


def test_rivers_are_the_commands_rivers_of_its_input(tmp_path):
    base = heightmaps.generate(96, cells=3, seed=4)
    heights = base[::2, 1:81:2]  # not square, with strides
    drained = heightmaps.rivers(heights, 6, relief=300, incision=0.05, talus=30)
    assert drained.shape == heights.shape and not numpy.array_equal(drained, heights)
    source = tmp_path / "in.pgm"
    write_pgm16(source, heights)
    want = r16("--input", str(source), "--rivers", "6", "--relief", "300", "--incision", "0.05", "--talus", "30")
    assert drained.astype("<u2").tobytes() == want
    assert numpy.array_equal(heightmaps.rivers(heights, 6, relief=300, incision=0.05, talus=30, threads=1), drained)
    with pytest.raises(ValueError, match="concavity: 0 is not a number above 0"):
        heightmaps.rivers(heights, 3, concavity=0)


def test_derive_is_the_commands_derived_maps_of_the_same_samples(tmp_path):
    heights = heightmaps.generate(64, seed=5)[:, 8:56]  # not square, with strides
    source = tmp_path / "in.pgm"
    write_pgm16(source, heights)
    slope, flow = tmp_path / "s.r16", tmp_path / "f.r16"
    status, _, err = command("--input", str(source), "--relief", "90", "-o", str(tmp_path / "m.r16"),
                             "--slope", str(slope), "--flow", str(flow))
    assert status == 0, err
    # The command's 16-bit files hold what derive gives, rounded (from the doubles that derive's
    # float32 values are rounded from too).
    ours = heightmaps.derive(heights, "slope", relief=90)
    assert ours.dtype == numpy.float32 and ours.shape == heights.shape
    theirs = numpy.fromfile(slope, "<u2").reshape(heights.shape)
    assert numpy.abs(ours.astype(float) / 90 * 65535 - theirs).max() <= 0.5 + 0.01
    shares = heightmaps.derive(heights, "flow")
    assert numpy.abs(shares.astype(float) * 65535 - numpy.fromfile(flow, "<u2").reshape(heights.shape)).max() <= 0.5 + 0.01


def test_derived_normals_and_weights_follow_the_heights_across_the_wrap():
    heights = heightmaps.generate(64, seed=2)
    rise = 128 / 65535
    # Central differences, the neighbours of the sides across the wrap, as numpy.roll takes them.
    east = (numpy.roll(heights, -1, 1).astype(float) - numpy.roll(heights, 1, 1)) / 2 * rise
    south = (numpy.roll(heights, -1, 0).astype(float) - numpy.roll(heights, 1, 0)) / 2 * rise
    length = numpy.sqrt(east ** 2 + south ** 2 + 1)
    for convention, green in (("opengl", 1), ("directx", -1)):
        for depth, top, dtype in ((8, 255, numpy.uint8), (16, 65535, numpy.uint16)):
            normals = heightmaps.derive(heights, "normals", convention=convention, depth=depth)
            assert normals.dtype == dtype and normals.shape == (64, 64, 3)
            want = numpy.stack([-east, green * south, numpy.ones_like(east)], axis=2) / length[..., None]
            assert numpy.abs(normals - (want + 1) / 2 * top).max() <= 0.5 + 1e-6
    weights = heightmaps.derive(heights, "splat", bands=(10, 40, 0.5))
    assert weights.dtype == numpy.uint8 and weights.shape == (64, 64, 4)
    assert (weights.sum(axis=2, dtype=int) == 255).all()
    edged = heightmaps.generate(64, seed=2, edge=True)
    slope = heightmaps.derive(edged, "slope", edge=True)
    assert slope.shape == (65, 65) and numpy.array_equal(slope[:64, :64], heightmaps.derive(heights, "slope"))
    assert numpy.array_equal(slope[64], slope[0]) and numpy.array_equal(slope[:, 64], slope[:, 0])
    with pytest.raises(ValueError, match="kind: 'hills' is none of slope, normals, splat and flow"):
        heightmaps.derive(heights, "hills")
    with pytest.raises(ValueError, match="bands: "):
        heightmaps.derive(heights, "splat", bands=(30, 10, 0.5))
    with pytest.raises(ValueError, match="relief: "):
        heightmaps.derive(heights, "slope", relief=0)


@pytest.mark.parametrize("call", [
    lambda heights: heightmaps.erode(heights, 1000000, thermal=1000000),
    lambda heights: heightmaps.rivers(heights, 100000),
])
def test_ctrl_c_stops_a_long_call(call):
    """SIGINT early in a call of a hundred thousand steps or more raises KeyboardInterrupt: without
    it, the call would run for minutes past the signal."""
    import signal
    import threading

    heights = heightmaps.generate(64)
    before = heights.copy()
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(heights)
    finally:
        timer.cancel()
    assert (heights == before).all()


@pytest.mark.parametrize("call", [
    lambda heights, progress: heightmaps.erode(heights, 40, thermal=20, progress=progress),
    lambda heights, progress: heightmaps.rivers(heights, 20, progress=progress),
])
def test_progress_hears_the_fraction_done(call):
    heights = heightmaps.generate(64, seed=3)
    heard = []
    told = call(heights, heard.append)
    assert heard and heard[-1] == 1.0
    assert all(0 < a < b for a, b in zip(heard, heard[1:]))
    assert (told == call(heights, None)).all()

    def enough(fraction):
        raise RuntimeError("enough at %g" % fraction)

    with pytest.raises(RuntimeError, match="enough at"):
        call(heights, enough)
    with pytest.raises(TypeError, match="progress: a callable"):
        call(heights, 5)


def test_the_functions_pickle_by_reference_and_run_in_another_process():
    """As numpy's functions do: what another process gets is heightmaps.generate itself."""
    import concurrent.futures
    import inspect
    import pickle

    for f in (heightmaps.generate, heightmaps.erode, heightmaps.rivers):
        assert pickle.loads(pickle.dumps(f)) is f
        assert list(inspect.signature(f).parameters)[0] in ("size", "heights")
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        made = pool.submit(heightmaps.generate, 64, seed=9).result()
    assert made.tobytes() == r16("-n", "64", "-s", "9")
    with pytest.raises(TypeError, match="unexpected keyword argument 'sede'"):
        heightmaps.generate(64, sede=9)


@pytest.mark.parametrize("call, args", [
    (lambda h: heightmaps.erode(h, 6, thermal=4, edge=True), ["--erode", "6", "--thermal", "4"]),
    (lambda h: heightmaps.rivers(h, 5, edge=True), ["--rivers", "5"]),
])
def test_an_edge_map_keeps_its_edge(call, args):
    """An edge map's period is worked on and its edge repeated: the command's --edge samples."""
    heights = heightmaps.generate(64, seed=4, edge=True)
    assert call(heights).tobytes() == r16("-n", "64", "-s", "4", "--edge", *args)
    with pytest.raises(ValueError, match="the last row must repeat the first"):
        call(heightmaps.generate(64, seed=4))


def test_the_readmes_examples_check_under_mypy(tmp_path, monkeypatch):
    """The README's Python, checked against the package's types as a user's editor checks it."""
    mypy = pytest.importorskip("mypy.api")
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    blocks, inside = [], None
    for line in readme.read_text().splitlines():
        if inside is None and line.startswith("```python"):
            inside = []
        elif inside is not None and line.startswith("```"):
            blocks.append("\n".join(inside))
            inside = None
        elif inside is not None:
            inside.append(line)
    assert blocks
    example = tmp_path / "readme.py"
    example.write_text("\n\n".join(blocks) + "\n")
    package = pathlib.Path(heightmaps.__file__).resolve().parent.parent
    monkeypatch.setenv("MYPYPATH", str(package))
    out, err, status = mypy.run(["--ignore-missing-imports", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                                 str(example)])
    assert status == 0, out + err


FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"


def texts_and_rest(data):
    """A PNG's text chunks or a PGM's comments, as keyword to text, and the file's bytes without them."""
    texts = {}
    if data.startswith(b"P5\n"):
        at = 3
        while data[at : at + 2] == b"# ":
            end = data.index(b"\n", at)
            keyword, text = data[at + 2 : end].split(b": ", 1)
            texts[keyword.decode()] = text.decode()
            at = end + 1
        return texts, data[:3] + data[at:]
    rest, at = data[:8], 8
    while at < len(data):
        n = int.from_bytes(data[at : at + 4], "big")
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + n]
        if kind in (b"tEXt", b"iTXt"):
            keyword, text = body.split(b"\0", 1)
            texts[keyword.decode()] = (text if kind == b"tEXt" else text[4:]).decode()
        else:
            rest += data[at : at + 12 + n]
        at += 12 + n
    return texts, rest


@pytest.mark.parametrize("compress, tiled", [("deflate", False), ("zstd", False), ("deflate", True)])
def test_save_writes_a_tiff_of_its_samples(tmp_path, compress, tiled):
    """The command's TIFF of the same samples (the C++ tests read those back), with the module's version."""
    heights = heightmaps.generate(64, seed=3)
    heightmaps.save(tmp_path / "m.tif", heights, compress=compress, tiled=tiled)
    status, _, err = command("-n", "64", "-s", "3", "--compress", compress, *(["--tiled"] if tiled else []),
                             "-o", str(tmp_path / "command.tif"))
    assert status == 0, err
    saved, made = (tmp_path / "m.tif").read_bytes(), (tmp_path / "command.tif").read_bytes()
    assert saved[:4] == made[:4] == b"II*\0"
    assert ("heightmaps %s (Python)" % heightmaps.__version__).encode() in saved
    # The compressed strips come first, up to the directory the header points to: the same bytes.
    ends = [int.from_bytes(b[4:8], "little") for b in (saved, made)]
    assert ends[0] == ends[1] and saved[8 : ends[0]] == made[8 : ends[1]]
    # ZStandard's frames begin with its magic number, 28 b5 2f fd; a zlib stream with 78.
    assert saved[8:12] == b"\x28\xb5\x2f\xfd" if compress == "zstd" else saved[8] == 0x78


def test_save_writes_float_heights_as_the_commands_float_tiff(tmp_path):
    """generate's float heights are --depth 32's: saved, the same strips and blocks; other arrays and formats refused."""
    heights = heightmaps.generate(64, seed=3, dtype=numpy.float32, relief=100.0, cell_size=2.0)
    heightmaps.save(tmp_path / "m.tif", heights[::-1][::-1])  # a view, not the array itself
    heightmaps.save(tmp_path / "swapped.tif", heights.astype(">f4"))
    status, _, err = command("-n", "64", "-s", "3", "--depth", "32", "--relief", "100", "--cell-size", "2",
                             "-o", str(tmp_path / "command.tif"))
    assert status == 0, err
    made = (tmp_path / "command.tif").read_bytes()
    for name in ("m.tif", "swapped.tif"):
        saved = (tmp_path / name).read_bytes()
        ends = [int.from_bytes(b[4:8], "little") for b in (saved, made)]
        assert ends[0] == ends[1] and saved[8 : ends[0]] == made[8 : ends[1]], name
    # An EXR's header says what made it; past it and the table of where each block lies, the
    # same blocks.
    heightmaps.save(tmp_path / "m.exr", heights)
    status, _, err = command("-n", "64", "-s", "3", "--relief", "100", "--cell-size", "2",
                             "-o", str(tmp_path / "command.exr"))
    assert status == 0, err

    def blocks_of(data, count):
        at = 8  # the magic number and the version
        while data[at] != 0:  # name, type, size and value of each attribute
            type_end = data.index(b"\0", data.index(b"\0", at) + 1)
            at = type_end + 5 + int.from_bytes(data[type_end + 1 : type_end + 5], "little")
        return data[at + 1 + 8 * count :]

    saved, made = (tmp_path / "m.exr").read_bytes(), (tmp_path / "command.exr").read_bytes()
    assert b"heightmaps %s (Python)" % heightmaps.__version__.encode() in saved
    assert blocks_of(saved, 64 // 16) == blocks_of(made, 64 // 16) != b""
    with pytest.raises(TypeError, match="float64 array would be rounded"):
        heightmaps.save(tmp_path / "f64.tif", heights.astype(numpy.float64))
    with pytest.raises(TypeError, match="float heights go in a TIFF"):
        heightmaps.save(tmp_path / "m.png", heights)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["command.exr", "command.tif", "m.exr", "m.tif", "swapped.tif"]


@pytest.mark.parametrize("name, args", [
    ("m.png", ["-n", "64", "-s", "3"]),
    ("m.pgm", ["-n", "64", "-s", "3"]),
    ("m.r16", ["-n", "64", "-s", "3", "--edge"]),
    ("m.png", ["-n", "48", "-s", "5", "-c", "3", "--depth", "8"]),
    ("m.pgm", ["-n", "48", "-s", "5", "-c", "3", "--depth", "8"]),
])
def test_save_writes_the_commands_bytes_and_load_reads_them_back(tmp_path, name, args):
    size, seed, cells = int(args[1]), int(args[3]), int(args[5]) if "-c" in args else 4
    heights = heightmaps.generate(size, seed=seed, cells=cells, depth=8 if "--depth" in args else 16,
                                  edge="--edge" in args)
    heightmaps.save(tmp_path / name, heights)
    status, _, err = command(*args, "-o", str(tmp_path / ("command-" + name)))
    assert status == 0, err
    # The same bytes but for what each says made it: the module knows the samples alone.
    saved, saved_rest = texts_and_rest((tmp_path / name).read_bytes())
    made, made_rest = texts_and_rest((tmp_path / ("command-" + name)).read_bytes())
    assert saved_rest == made_rest
    if not name.endswith(".r16"):
        assert saved == {"Software": "heightmaps %s (Python)" % heightmaps.__version__}
        assert made["Software"] == "heightmap " + heightmaps.__version__
        assert made["Description"].startswith("made by: heightmap --size ")
    # As --input reads it: 8-bit samples scaled by 257.
    assert (heightmaps.load(tmp_path / name) == heights.astype(numpy.uint16) * (257 if heights.dtype == numpy.uint8 else 1)).all()


@pytest.mark.parametrize("fixture", ["grey1-interlaced.png", "grey16-trns.png", "grey4.png", "grey.pgm", "square.r16"])
def test_load_reads_what_the_commands_input_reads(fixture):
    path = str(FIXTURES / fixture)
    loaded = heightmaps.load(path)
    assert loaded.tobytes() == r16("--input", path)


def test_load_gives_a_files_heights_in_its_own_units():
    """GDAL wrote the fixture's heights, 250 + 30 sin(x / 6) + 20 cos(y / 5) metres, as doubles: with
    dtype=numpy.float32 they come back within half a 16-bit step of their span, and a file of
    samples has none to give."""
    path = FIXTURES / "gdal-f64-point.tif"
    exact = numpy.fromfunction(lambda y, x: 250 + 30 * numpy.sin(x / 6) + 20 * numpy.cos(y / 5), (48, 40))
    heights = heightmaps.load(path, dtype=numpy.float32)
    assert heights.dtype == numpy.float32 and heights.shape == exact.shape
    step = (exact.max() - exact.min()) / 65535
    assert (numpy.abs(heights - exact) <= step / 2 + numpy.abs(exact) * 2.0**-23).all()
    assert heights.min() == numpy.float32(exact.min())
    assert heightmaps.load(path).dtype == numpy.uint16
    with pytest.raises(ValueError, match="its samples stand for no heights of their own"):
        heightmaps.load(FIXTURES / "grey8.png", dtype=numpy.float32)
    with pytest.raises(TypeError, match=r"dtype: None \(samples\) or numpy.float32"):
        heightmaps.load(path, dtype=numpy.int32)


def test_save_and_load_refuse_with_pythons_own_exceptions(tmp_path):
    heights = heightmaps.generate(32, cells=2)
    with pytest.raises(FileNotFoundError):
        heightmaps.load(tmp_path / "none.png")
    with pytest.raises(FileNotFoundError):
        heightmaps.save(tmp_path / "no" / "m.png", heights)
    with pytest.raises(ValueError, match="unknown extension"):
        heightmaps.save(tmp_path / "m.tga", heights)
    with pytest.raises(TypeError, match="r16 holds 16-bit samples"):
        heightmaps.save(tmp_path / "m.r16", heights.astype(numpy.uint8))
    with pytest.raises(TypeError, match="uint16"):
        heightmaps.save(tmp_path / "m.png", heights.astype(numpy.int32))
    with pytest.raises(ValueError, match=str(FIXTURES / "cut-idat.png")):
        heightmaps.load(FIXTURES / "cut-idat.png")
    with pytest.raises(ValueError, match="r16 map has"):
        heightmaps.load(FIXTURES / "square.r16", size=3)
    with pytest.raises(ValueError, match="size: 0 is not a whole number from 1"):
        heightmaps.load(FIXTURES / "square.r16", size=0)
    with pytest.raises(ValueError, match="compress: 'lz4' is neither deflate nor zstd"):
        heightmaps.save(tmp_path / "m.tif", heights, compress="lz4")
    with pytest.raises(ValueError, match="compress: zstd sets how a TIFF is stored"):
        heightmaps.save(tmp_path / "m.png", heights, compress="zstd")
    with pytest.raises(ValueError, match="tiled sets how a TIFF is stored"):
        heightmaps.save(tmp_path / "m.r16", heights, tiled=True)
    assert not list(tmp_path.iterdir())
    # A file that its mode lets no one write is refused for everyone, and keeps its bytes; the
    # words are Python's, with no option of the command's in them.
    kept = tmp_path / "kept.png"
    kept.write_bytes(b"old")
    kept.chmod(0o444)
    with pytest.raises(PermissionError, match=r"kept.png: is read-only$"):
        heightmaps.save(kept, heights)
    assert kept.read_bytes() == b"old"
    with pytest.raises(ValueError, match="no square of 16-bit samples: give size$"):
        (tmp_path / "odd.r16").write_bytes(b"123")
        heightmaps.load(tmp_path / "odd.r16")
