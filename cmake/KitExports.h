/* Force-included first into every source of the kit (CMakeLists.txt). The kit is compiled with
 * hidden visibility; the functions that the public headers declare are the ones the shared
 * library shows, so their first declarations are given default visibility here. Hosts include
 * the same headers unchanged. */
#pragma GCC visibility push(default)
#include "ks_common.h"
#include "ks_player.h"
#include "ks_client.h"
#include "ks_publisher.h"
#include "ks_renderer.h"
#pragma GCC visibility pop
