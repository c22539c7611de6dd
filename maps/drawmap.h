// drawmap: shows a height map as a grey-scale picture in a window.
#ifndef DRAWMAP_H
#define DRAWMAP_H

#include "array2d.h"

#include <cstddef>
#include <cstdint>

struct SDL_Surface;

// Opens a window as large as the map (Xsize pixels wide, Ysize high), paints cell (y, x) at
// column x, row y, brings the picture to the screen, holds it there for a busy wait of
// 32,700 x 32,700 iterations and shuts SDL down. Prints "SDL initialised.\n",
// "Opening SDL display...\n" and "Got window OK.\n". The caller needs no SDL set-up, and
// no SDL state survives the call; map is only read.
//
// Each line has reached standard output before the next call into SDL. When a write to
// standard output has already failed, returns at once, with no window and no hold: the
// caller's report of the write error comes next. Unless the environment names them (with a
// value that is not empty), SDL_RENDER_DRIVER and SDL_FRAMEBUFFER_ACCELERATION are set there
// so that the window is shown without OpenGL, and SDL_NO_SIGNAL_HANDLERS so that SDL never
// takes over SIGINT and SIGTERM, which then end the hold, and the process, as usual.
//
// When no window can be had, prints "ARGH! Window not allocated.\n" in place of the last
// line, the reason on one line of standard error ("drawmap: SDL_Init: ...", "drawmap:
// SDL_SetVideoMode: ...", that there is no display, or that the map has no cells), and ends
// the process with status 1. SDL's video is started by start_window_video: no driver that
// shows nobody a window is taken unless the user names it.
void drawmap(const d2byte *map);

// The drawing pass: one 1 x 1 SDL_FillRect per cell, in row-major order, in the grey of
// calc_grey for the cell's value. The surface must be at least as large as the map; nothing
// reaches the screen.
void paint_map(SDL_Surface *surface, const d2byte *map);

// Starts SDL's video with a driver that puts a window on a display, with the settings drawmap
// makes (no signal handlers of SDL's, no OpenGL) unless the user made them. The driver that
// SDL_VIDEODRIVER names, when it names one (an empty value names none), is taken as it is;
// otherwise only the drivers that show a window (x11, wayland and the like) are tried, one by
// one, so that SDL never falls back on its dummy, offscreen or text-mode ones, and
// SDL_VIDEODRIVER is left as it was. False, with the reason in why ("SDL_Init: ..." or "no
// display: ..."), when none starts.
bool start_window_video(char *why, std::size_t size);

// The grey level of a cell value: v times the double nearest 2.55 (just below it),
// truncated, modulo 256. Heights 0..100 give 0..254.
std::uint8_t calc_grey(byte v);

#endif
