#pragma once

class QObject;

// Called first in a window's destructor: no signal of anything the window
// owns reaches the window any more. Its children are destroyed only after the
// window's own destructor has run, and a socket that says `disconnected`
// while it is destroyed would otherwise run a handler on a half-destroyed
// window.
void DisconnectOwned(QObject *owner);
