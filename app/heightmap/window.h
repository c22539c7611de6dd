// window: heightmap's --show, the map tiled 2 x 2 so that its seams can be looked for.
#ifndef HEIGHTMAP_WINDOW_H
#define HEIGHTMAP_WINDOW_H

#include <cstddef>

struct map_preview;

// Starts SDL's video and gives the screen's size. SDL installs no signal handlers (Ctrl-C
// ends the program as usual) and shows the window without OpenGL, unless the environment
// names those settings. Only a driver that shows a window on a display is taken, unless the
// user named one in SDL_VIDEODRIVER. False, with the reason in why, when there is none.
bool open_display(int *screen_wid, int *screen_hgt, char *why, std::size_t size);

// Shows preview four times, 2 x 2, in a window of twice its size, shaded as relief of relief
// cell widths (get_preview_shade), and holds it until a key is pressed or the window is
// closed, waiting for events rather than busy. False, with the reason in why, when no window
// can be had. Shuts SDL down either way.
bool show_preview(const map_preview *preview, double relief, char *why, std::size_t size);

// Shuts SDL down without showing anything: the run failed before there was a map to show.
void close_display();

#endif
