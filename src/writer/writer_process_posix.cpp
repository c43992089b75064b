// The writer process's hold on the session's end, POSIX body: a terminal session has nothing to hold off.
#include "writer/writer_process.h"

namespace kelvo {

struct sessionEndBlock::state {};

sessionEndBlock::sessionEndBlock(const std::string&) {}
sessionEndBlock::~sessionEndBlock() = default;
nativeWindow sessionEndBlock::window() const { return nullptr; }

}  // namespace kelvo
