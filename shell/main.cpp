// Placeholder main flow until the shell lands: opens and plays the song, then ends.
#include "player/song_player.h"
#include "song/song_data.h"

int main() {
    SongPlayer& p = the_player();
    player_init(p, 1000);
    player_open(p, song_image, 44100);
    player_play(p, 0);
    player_stop(p, 1000);
    return 1;
}
