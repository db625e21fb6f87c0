// Counts the allocations and frees (malloc, operator new and the rest) that a
// thread makes between audio_thread_enter and audio_thread_leave.
#pragma once

void audio_thread_enter();
void audio_thread_leave();
long audio_allocations();
