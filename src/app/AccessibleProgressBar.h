#pragma once

namespace kelpa {

// Makes every ProgressBarView readable by assistive technology as a progress bar whose value is
// its stored fraction in percent (0-100). Idempotent.
void installAccessibleProgressBarFactory();

}  // namespace kelpa
