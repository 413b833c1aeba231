#pragma once

// Registers the compiled-in resources (":/qss", ":/toolbar/pixmaps",
// ":/window-bar", ":/dozizezir.ico"). A static library is only linked in when
// something references it, so every program that uses them calls this once.
void dzInitResources();
