#include "lib/page_warmer.h"

namespace vellumtide {

// Windows has no call that commits pages without writing them; the filling
// thread takes the faults as before.
void PageWarmer::Start(void*, std::size_t) { Wait(); }

}  // namespace vellumtide
