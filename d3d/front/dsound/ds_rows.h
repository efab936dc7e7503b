// The rows of ds_funcs as a list for the code made from them at build time:
// the wrappers of this library and the kept translations a program brings
// (the generator's, or the test title's stand-ins for them).
// ROW(row, eight hex digits of the guest address, name, stack-argument bytes);
// EMPTY(row) for the two rows without a function.
#pragma once

#define VXM_DS_ROWS(ROW, EMPTY)                                 \
  ROW(0, 0037CEEF, DirectSoundCreate, 12)                       \
  EMPTY(1)                                                      \
  ROW(2, 0037A978, DirectSoundUseFullHRTF, 0)                   \
  ROW(3, 0037B7F4, IDirectSoundBuffer_GetCurrentPosition, 12)   \
  ROW(4, 0037B7D8, IDirectSoundBuffer_GetStatus, 8)             \
  ROW(5, 0037B830, IDirectSoundBuffer_Lock, 32)                 \
  ROW(6, 0037B758, IDirectSoundBuffer_Play, 16)                 \
  ROW(7, 0037A962, IDirectSoundBuffer_Release, 4)               \
  ROW(8, 0037C607, IDirectSoundBuffer_SetBufferData, 12)        \
  ROW(9, 0037B814, IDirectSoundBuffer_SetCurrentPosition, 8)    \
  ROW(10, 0037C0A9, IDirectSoundBuffer_SetDistanceFactor, 12)   \
  ROW(11, 0037B704, IDirectSoundBuffer_SetFilter, 8)            \
  ROW(12, 0037BFBF, IDirectSoundBuffer_SetFrequency, 8)         \
  ROW(13, 0037B720, IDirectSoundBuffer_SetHeadroom, 8)          \
  ROW(14, 0037B7B8, IDirectSoundBuffer_SetLoopRegion, 12)       \
  ROW(15, 0037BFF7, IDirectSoundBuffer_SetMaxDistance, 12)      \
  ROW(16, 0037C01B, IDirectSoundBuffer_SetMinDistance, 12)      \
  ROW(17, 0037B73C, IDirectSoundBuffer_SetMixBinVolumes, 8)     \
  ROW(18, 0037BFDB, IDirectSoundBuffer_SetMixBins, 8)           \
  EMPTY(19)                                                     \
  ROW(20, 0037C03F, IDirectSoundBuffer_SetPosition, 20)         \
  ROW(21, 0037C0CD, IDirectSoundBuffer_SetRolloffFactor, 12)    \
  ROW(22, 0037C074, IDirectSoundBuffer_SetVelocity, 20)         \
  ROW(23, 0037B6E8, IDirectSoundBuffer_SetVolume, 8)            \
  ROW(24, 0037B77C, IDirectSoundBuffer_Stop, 4)                 \
  ROW(25, 0037B794, IDirectSoundBuffer_StopEx, 16)              \
  ROW(26, 0037A95D, IDirectSoundBuffer_Unlock, 20)              \
  ROW(27, 0037C9DE, IDirectSound_CommitDeferredSettings, 4)     \
  ROW(28, 0037CC9B, IDirectSound_CreateSoundBuffer, 16)         \
  ROW(29, 0037B6A1, IDirectSound_DownloadEffectsImage, 20)      \
  ROW(30, 0037B685, IDirectSound_GetSpeakerConfig, 8)           \
  ROW(31, 0037A947, IDirectSound_Release, 4)                    \
  ROW(32, 0037CD29, IDirectSound_SetI3DL2Listener, 12)          \
  ROW(33, 0037B6C8, IDirectSound_SetMixBinHeadroom, 12)         \
  ROW(34, 0037CCBF, IDirectSound_SetPosition, 20)               \
  ROW(35, 0037CCF4, IDirectSound_SetVelocity, 20)
