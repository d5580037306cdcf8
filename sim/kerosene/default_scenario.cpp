// The built-in scenario that kerosene-sim plays when it is given none: one short drive that
// shows what the addon does, in about sixteen seconds. Main thread.
#include "kerosene/default_scenario.h"

namespace kerosene {

// The built-in drive as scenario text, one step a line, in an order that later lines rely on. The
// track lines stand above their app's open, which takes them as its list, so "track 2" is "Second
// Wind". Request counts run from the start: radio off brings the first play and the pad's second
// d-pad up the next, hence "play times 2"; the pad's pause and the tuning to station 7 make "pause
// times 2", asked again after getting out to show that nothing was added. A new play or pause step
// further up shifts these numbers.
const char kDefaultScenario[] = R"scenario(# One short drive with Carvox.
window 1920 1080

echo "A desktop music app is open and paused; the game publishes a media session of its own."
track spotify "Blue Hour" "Nadia Vel" 214 pattern
track spotify "Second Wind" "Nadia Vel" 187 pattern
track spotify "Low Tide" "Marten Oly" 241 pattern
process add 4242 "C:\Users\Player\AppData\Roaming\Spotify\Spotify.exe"
mixer add spotify 4242 80
app spotify open "Spotify.exe"
track game "Wave 103" "" 0 none
process add 1000 "D:\Games\Victory\VictoryGame.exe"
mixer add game 1000 100
app game open "VictoryGame.exe"
app game play
wait 1.5
expect now Radio "On foot"

echo "The player switches Carvox on and gets into a car tuned to a station."
menu Enabled on
game get-in
game radio 4
wait 2
expect now Radio "Station 4"
expect no request spotify play
screenshot 01-in-the-car

echo "Radio off: the media plays and the card shows."
game radio off
expect within 2 log "carvox: playing rules met"
expect within 2 request spotify play
expect within 2 now Playing "Playing (Spotify)"
expect now Title "Nadia Vel - Blue Hour"
expect now Radio "Radio off (station 255)"
expect within 4 image "-cover.png"
expect image "-bg.png"
expect text "Blue Hour"
# The progress bar and the time run on with the clock: picture the frame the time turns 0:03.
expect within 6 text "0:03"
screenshot 02-playing
wait 1

echo "The app moves on to the next track by itself."
app spotify track 2
expect within 2 now Title "Nadia Vel - Second Wind"
expect within 1 text "Second Wind"
expect within 4 text "0:03"
screenshot 03-next-track

echo "Right stick held: d-pad right skips, d-pad up pauses and plays."
pad hold rstick
pad press dpad-right
expect input blocked
expect within 2 request spotify next
expect within 2 now Title "Marten Oly - Low Tide"
pad press dpad-up
expect within 2 request spotify pause
expect within 2 now Playing "Paused (Spotify)"
wait 1
screenshot 04-paused-by-pad
pad press dpad-up
expect within 2 request spotify play times 2
pad release rstick
expect within 2 now Playing "Playing (Spotify)"
wait 1

echo "The Volume slider follows the app's mixer level; moving it sets the level."
expect within 2 slider Volume 80
menu Volume 50
expect within 2 mixer spotify 50
wait 1

echo "Tuning to a station pauses; getting out leaves it paused."
game radio 7
expect within 2 request spotify pause times 2
expect within 2 now Playing "Paused (Spotify)"
expect now Radio "Station 7"
wait 1
screenshot 05-tuned-to-a-station
game get-out
wait 1.5
expect now Radio "On foot"
expect request spotify pause times 2
expect no request game play
expect no request game pause
expect mixer game 100
screenshot 06-on-foot
)scenario";

}  // namespace kerosene
