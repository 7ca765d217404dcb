// The audio server host's control service: the messages with which `vad volume`, `vad props`
// and `vad demo` read and set the device and steer playback, over the project's transport.
//
// Every request is a dictionary with an "op" string and asks for a reply; every reply carries
// "ok" and, when false, a one-line "error".
#pragma once

inline constexpr const char* kControlServiceName = "com.pelkines.vad.AudioServer";

inline constexpr const char* kControlKeyOp = "op";
inline constexpr const char* kControlKeyOk = "ok";
inline constexpr const char* kControlKeyError = "error";

// "status" -> running, finished, frames, plays, source, rate, device, realtime
inline constexpr const char* kControlOpStatus = "status";
// "get-volume" -> scalar, decibels; "set-volume" scalar -> scalar, decibels
inline constexpr const char* kControlOpGetVolume = "get-volume";
inline constexpr const char* kControlOpSetVolume = "set-volume";
// "props" -> lines (an array of strings)
inline constexpr const char* kControlOpProps = "props";
// "set-property" object, selector, value -> sets a numeric property of the device's driver
inline constexpr const char* kControlOpSetProperty = "set-property";
inline constexpr const char* kControlKeyObject = "object";
inline constexpr const char* kControlKeySelector = "selector";
inline constexpr const char* kControlKeyValue = "value";
// "play" [source, wav] -> starts I/O with the source afresh; "stop" -> stops I/O
inline constexpr const char* kControlOpPlay = "play";
inline constexpr const char* kControlOpStop = "stop";

inline constexpr const char* kControlKeyScalar = "scalar";
inline constexpr const char* kControlKeyDecibels = "decibels";
inline constexpr const char* kControlKeyLines = "lines";
inline constexpr const char* kControlKeySource = "source";
inline constexpr const char* kControlKeyWav = "wav";
inline constexpr const char* kControlKeyRunning = "running";
inline constexpr const char* kControlKeyFinished = "finished";
inline constexpr const char* kControlKeyFrames = "frames";
inline constexpr const char* kControlKeyPlays = "plays";
inline constexpr const char* kControlKeyRate = "rate";
inline constexpr const char* kControlKeyDevice = "device";
inline constexpr const char* kControlKeyRealTime = "realtime";
