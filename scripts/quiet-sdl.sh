# Sourced by the scripts that start SDL on an X server of their own: SDL installs no signal
# handlers of its own and looks for no D-Bus session.
export SDL_NO_SIGNAL_HANDLERS=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
