// Placeholder image until the interim song lands: division 128, no events, no
// patches, no texts.
#include "song/song_data.h"

const uint8_t song_image[88] = {128};
const size_t song_image_size = sizeof song_image;
