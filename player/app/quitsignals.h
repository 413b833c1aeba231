#pragma once

// SIGTERM (a session ending) and SIGINT end the event loop as closing the
// window does, so that the window saves what it saves on the way out. Call
// once, after the application object exists.
void quitOnSignals();
