// Connects the photo decoder to the code that reaches it through the
// decoder link (EXIF facts, sparse RAW reading) and to the detector's
// fallback for images that are not JPEG. Called once at start-up.
#pragma once

namespace quillo_core::image_source {

void install_decoder();

}  // namespace quillo_core::image_source
