// The names of every stand-in call that checks the fault table: what sim::InjectFault takes
// and what kerosene-sim's "fault" step accepts. One table for every face of the simulated
// desktop, so a name can be checked (and listed) before a run instead of meeting nothing.
#pragma once

#include <string_view>

namespace carvox::sim {

inline constexpr std::string_view kCallNames[] = {
    // Media sessions (media_sessions_sim.cpp)
    "Manager.RequestAsync",
    "Manager.GetCurrentSession",
    "Manager.GetSessions",
    "SessionList.Size",
    "SessionList.GetAt",
    "Session.SourceAppUserModelId",
    "Session.TryGetMediaPropertiesAsync",
    "Session.GetTimelineProperties",
    "Session.GetPlaybackInfo",
    "Session.TryPlayAsync",
    "Session.TryPauseAsync",
    "Session.TrySkipNextAsync",
    "Session.TrySkipPreviousAsync",
    "PlaybackInfo.PlaybackStatus",
    "Timeline.StartTime",
    "Timeline.EndTime",
    "Timeline.Position",
    "Timeline.LastUpdatedTime",
    "Properties.Title",
    "Properties.Artist",
    "Properties.Thumbnail",
    "StreamReference.OpenReadAsync",
    "Stream.Size",
    "DataReader.Create",
    "DataReader.LoadAsync",
    "DataReader.ReadBytes",
    // Change events (media_sessions_sim.cpp)
    "Manager.AddCurrentSessionChanged",
    "Manager.RemoveCurrentSessionChanged",
    "Manager.AddSessionsChanged",
    "Manager.RemoveSessionsChanged",
    "Session.AddTimelinePropertiesChanged",
    "Session.RemoveTimelinePropertiesChanged",
    "Session.AddPlaybackInfoChanged",
    "Session.RemovePlaybackInfoChanged",
    "Session.AddMediaPropertiesChanged",
    "Session.RemoveMediaPropertiesChanged",
    // Mixer (audio_mixer_sim.cpp)
    "Mixer.CreateDeviceEnumerator",
    "Mixer.GetDefaultRenderEndpoint",
    "Mixer.ActivateSessionManager",
    "Mixer.GetSessionEnumerator",
    "Mixer.GetCount",
    "Mixer.GetSession",
    "Mixer.QueryControl2",
    "Mixer.GetProcessId",
    "Mixer.QuerySimpleAudioVolume",
    "Mixer.SetMasterVolume",
    "Mixer.GetMasterVolume",
    // Imaging (imaging_sim.cpp)
    "Imaging.OpenImageFile",
    "Imaging.GetSize",
    "Imaging.Decode",
    "Imaging.CopyScaledPixels",
    "Imaging.WriteBgraPng",
    // System (system_sim.cpp, audio_mixer_sim.cpp)
    "System.EnterWorkerApartment",
    "System.LeaveWorkerApartment",
    "System.TempDirectory",
    "System.CreateFolder",
    "System.FindFiles",
    "System.DeleteFileAt",
    "System.WriteNewFile",
    "System.QueryProcessImagePath",
};

constexpr bool IsCallName(std::string_view name) {
  for (std::string_view known : kCallNames) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace carvox::sim
