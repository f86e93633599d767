#pragma once

namespace kelpa {

// Reads the system's font configuration (its rule files and font caches) into the process, where
// the toolkit's font database later finds it ready instead of reading it on the main thread while
// the window's first text is laid out. Blocking, tens of milliseconds on a cold start: call it on a
// worker thread, at any time, also before the application object exists. Thread-safe; the first
// call does the work.
void loadSystemFontConfiguration();

}  // namespace kelpa
