#pragma once

// Without a desktop (no DISPLAY, no WAYLAND_DISPLAY) and no platform chosen,
// the programs run on Qt's offscreen platform, so they also run on a machine
// without a display. Call before the application object is created.
void UseOffscreenWithoutDisplay();
