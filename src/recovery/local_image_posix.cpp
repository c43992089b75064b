// A local image file on POSIX systems: paths are written "/dir/file".
#include "recovery/local_image.h"

namespace kelvo {

pathStyle systemPathStyle() { return pathStyle::posix; }

}  // namespace kelvo
