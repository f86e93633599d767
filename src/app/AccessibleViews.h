#pragma once

namespace kelpa {

// Makes the installer's own views readable by assistive technology. Idempotent.
// - ProgressBarView: a progress bar named by its label (the status line), with that label as its
//   Label relation, and the percentage it draws as its value (0-100; no range while busy): after a
//   shrink that is not animated the fill keeps its width on screen, and so does the value.
// - AppIconView: a graphic named by its accessible name.
// - the status line (a label named statusLineName): a status region named by its text, so a
//   screen reader speaks each new status announced on it.
// - the installer window (a widget named installerWindowName): a window named by its title.
void installAccessibleViewFactory();

inline constexpr auto statusLineName = "kelpaStatusLine";
inline constexpr auto installerWindowName = "kelpaInstallerWindow";

}  // namespace kelpa
