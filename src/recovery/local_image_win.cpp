// A local image file on Windows: paths are written "C:\dir\file".
#include "recovery/local_image.h"

namespace kelvo {

pathStyle systemPathStyle() { return pathStyle::windows; }

}  // namespace kelvo
