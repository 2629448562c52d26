#include "impl/renderer/Renderer_Impl.h"

namespace kestrova {
namespace media {

Renderer_Impl::~Renderer_Impl() = default;

}  // namespace media
}  // namespace kestrova
