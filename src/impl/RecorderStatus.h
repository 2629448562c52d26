#pragma once
// Status of one recording, carried as an int in
// ks_player_recording_status_t::status. Scoped, so that its IDLE does not
// meet the player state of the same name.

namespace kestrova {
namespace media {

enum class RecorderStatus : int {
    IDLE = 0,     // created, not started
    STARTED = 1,  // writing
    ENDING = 2,   // end requested, queued frames still being written
    ENDED = 3,    // file complete
    ERROR = 4,    // failed; written fragments are kept, a file without any is removed
    SKIPPED = 5   // the file is done or being written elsewhere
};

}  // namespace media
}  // namespace kestrova
