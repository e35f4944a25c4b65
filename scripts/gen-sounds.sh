#!/usr/bin/env bash
# Makes the console's own sounds in web/sounds/ from scratch: every layer is computed by ffmpeg's
# expression source (aevalsrc) or spoken by espeak-ng (the voice that says "Kelmaro Sound"), then
# shaped and mixed by sox and encoded by ffmpeg's LAME encoder: MPEG-1 Layer III, 48 kHz,
# 192 kbit/s CBR, stereo, ID3v2.4 tag.
#   sirene-guerre.mp3    13.3 s  war siren, two slow rises and falls
#   pistolet-laser.mp3    5.0 s  laser gun, nine shots panned left and right, with echo
#   rire-monstre.mp3     12.4 s  monster laugh (deep, growled, in a cave)
#   kelmaro-sound.mp3    20.0 s  jingle: one-drop bed, riser, voice in dub echo, boom
#   kelmaro-sound-2.mp3  25.6 s  second jingle: steppers beat, dub siren, voice
#   scratch.mp3          20.8 s  scratches of a vowel over a boom-bap beat
#   scratch-2.mp3        20.8 s  scratches of a chord stab over a four-on-the-floor beat
#   coeur.mp3            12.8 s  heartbeat at 75 per minute
#   techno-de-nuit.mp3   15.0 s  eight bars of techno at 128 BPM, made to loop: the middle period
#                                of a three-period render, so effect tails wrap around too
# The outputs are committed; run this again only to change a sound (needs ffmpeg, sox, espeak-ng).
set -euo pipefail
cd "$(dirname "$0")/.."
for t in ffmpeg sox espeak-ng; do
  command -v "$t" >/dev/null || { echo "$t is needed (apt-get install $t)" >&2; exit 1; }
done
SR=48000
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
out=web/sounds
mkdir -p "$out"
# fx IN OUT EFFECT...: sox effects with 8 dB of headroom first (sox works in fixed point inside and
# would clip reverb and echo build-ups; every sound is normalised at the end anyway).
fx() { local i="$1" o="$2"; shift 2; sox "$tmp/$i" -e floating-point -b 32 "$tmp/$o" gain -8 "$@"; }

# ev FILE SECONDS EXPR_LEFT [EXPR_RIGHT]: a stereo float WAV computed sample by sample.
ev() {
  local f="$1" d="$2" l="$3" r="${4:-$3}"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "aevalsrc=exprs='$l|$r':s=$SR:d=$d" -c:a pcm_f32le "$tmp/$f"
}
# say FILE TEXT ESPEAK_ARGS...: the voice as a stereo 48 kHz float WAV.
say() {
  local f="$1" text="$2"; shift 2
  espeak-ng "$@" -w "$tmp/say.wav" "$text"
  sox "$tmp/say.wav" -e floating-point -b 32 "$tmp/$f" gain -3 rate -v $SR channels 2
}
# mix OUT IN...: sum of the inputs (IN may be "-v 0.5 file").
mix() { local o="$1"; shift; sox -m "$@" -e floating-point -b 32 "$tmp/$o"; }
# at SECONDS FILE: the file delayed (a sox pipe, for mix).
at() { echo "|sox $tmp/$2 -p pad $1"; }
# finish IN NAME SECONDS TITLE: peak at -1 dBFS, exact length, short fades, MP3.
finish() {
  local in="$1" name="$2" d="$3" title="$4"
  sox "$tmp/$in" -e floating-point -b 32 "$tmp/$name.fin.wav" pad 0 2 trim 0 "$d" fade t 0.004 "$d" 0.25 gain -n -1
  ffmpeg -hide_banner -loglevel error -y -i "$tmp/$name.fin.wav" -ar $SR -ac 2 -c:a libmp3lame -b:a 192k \
    -id3v2_version 4 -metadata title="$title" -metadata artist="Kelmaro Sound" "$out/$name.mp3"
}

# A kick-like thump at local time X (seconds since its start): pitch falls from F0 to F1.
thump() { # X F0 F1 K DECAY
  local x="max($1,0)"
  echo "gte($1,0)*(1-exp(-500*$x))*exp(-$5*$x)*sin(2*PI*($3*$x+($2-$3)*(1-exp(-$4*$x))/$4))"
}

# ---- war siren: 120 -> 520 Hz and back, twice; two rotors a little apart; louder as it rises
S='st(0,2*PI*(120*t+200*(t-1.05838*sin(0.944829*t))));st(1,(1-cos(0.944829*t))/2);'
ev siren.wav 13.3 \
  "${S}(0.3+0.7*ld(1))*0.2*(sin(ld(0))+0.5*sin(2*ld(0))+0.3*sin(3*ld(0))+0.15*sin(4*ld(0))+0.7*(sin(1.19*ld(0))+0.45*sin(2.38*ld(0))+0.2*sin(3.57*ld(0))))*min(1,t/0.4)" \
  "${S}(0.3+0.7*ld(1))*0.2*(sin(ld(0)+0.3)+0.5*sin(2*ld(0))+0.3*sin(3*ld(0))+0.15*sin(4*ld(0))+0.7*(sin(1.2*ld(0))+0.45*sin(2.4*ld(0))+0.2*sin(3.6*ld(0))))*min(1,t/0.4)"
fx siren.wav siren2.wav reverb 45 50 90 100 30
finish siren2.wav sirene-guerre 13.3 "Sirène de guerre"

# ---- laser gun: falling exponential sweeps, every 0.42 s, tapering to zero before the next
L='st(0,mod(t,0.42));st(1,floor(t/0.42));st(2,2*PI*2600*(1-exp(-9*ld(0)))/9);lt(ld(1),9)*(1-exp(-250*ld(0)))*exp(-5*ld(0))*(1-ld(0)/0.42)*(sin(ld(2))+0.33*sin(3*ld(2))+0.2*sin(5*ld(2)))*0.45'
ev laser.wav 5.0 "${L}*(0.45+0.55*mod(ld(1),2))" "${L}*(1-0.55*mod(ld(1),2))"
fx laser.wav laser2.wav echo 0.8 0.8 70 0.45 140 0.25 reverb 30
finish laser2.wav pistolet-laser 5.0 "Pistolet laser"

# ---- monster laugh: a croaking voice an octave and more down, doubled lower still, growled, in a cave
say laugh.wav "Mwa ha ha ha ha ha! Ha ha ha ha ha haaa! Hoh hoh hoh! Mwa ha ha ha ha ha haaaaa!" -v en+croak -s 105 -p 10 -a 190
fx laugh.wav laugh-a.wav pitch -700
fx laugh.wav laugh-b.wav pitch -1400
mix laugh-m.wav -v 0.5 "$tmp/laugh-a.wav" -v 0.3 "$tmp/laugh-b.wav"
len=$(soxi -D "$tmp/laugh-m.wav")
tempo=$(awk -v l="$len" 'BEGIN { printf "%.4f", l / 10.6 }')
sox "$tmp/laugh-m.wav" -e floating-point -b 32 "$tmp/laugh-2.wav" gain -10 tempo -s "$tempo" overdrive 6 20 lowpass 3500 reverb 70 60 100 100 40 echo 0.8 0.6 180 0.3 pad 0.3 2
finish laugh-2.wav rire-monstre 12.4 "Rire de monstre"

# ---- heartbeat: lub and dub, every 0.8 s
H="st(0,mod(t,0.8));($(thump 'ld(0)' 85 40 25 16)+0.7*$(thump 'ld(0)-0.26' 95 45 25 18))*0.8"
ev heart.wav 12.8 "$H"
fx heart.wav heart2.wav lowpass 200 reverb 20 50 40
finish heart2.wav coeur 12.8 "Battement de coeur"

# ---- jingle 1: one-drop at 75 BPM (bar 3.2 s), offbeat skank, riser, voice in dub echo, boom at 16 s
say v1.wav "Kelmaro Sound!" -v en-us -s 125 -p 38 -a 200
say v2.wav "Kelmaro... Sound!" -v en-us -s 105 -p 30 -a 200
fx v1.wav v1e.wav pad 0 3 pitch -250 overdrive 4 highpass 150 echo 0.8 0.85 600 0.5 1200 0.3 1800 0.18
fx v2.wav v2e.wav pad 0 3 pitch -300 overdrive 4 highpass 150 reverb 60 echo 0.8 0.85 400 0.4 800 0.2
BED1='st(0,mod(t,3.2)-1.6);st(1,mod(t+0.4,0.8));st(2,min(1,t/1.0)*min(1,max(0,(16.05-t)/0.05)));'
ev bed1.wav 20.0 \
  "${BED1}ld(2)*(0.9*$(thump 'ld(0)' 110 45 20 7)+0.25*sin(2*PI*55*t)*(0.6+0.4*sin(2*PI*t/3.2))+0.12*(1-exp(-600*ld(1)))*exp(-35*ld(1))*(sin(2*PI*220*t)+sin(2*PI*261.63*t)+sin(2*PI*329.63*t)+0.4*sin(2*PI*440*t)))" \
  "${BED1}ld(2)*(0.9*$(thump 'ld(0)' 110 45 20 7)+0.25*sin(2*PI*55*t)*(0.6+0.4*sin(2*PI*t/3.2))+0.12*(1-exp(-600*ld(1)))*exp(-35*ld(1))*(sin(2*PI*220.5*t)+sin(2*PI*262*t)+sin(2*PI*330*t)+0.4*sin(2*PI*441*t)))"
RISE='st(0,t-5.5);gte(ld(0),0)*lt(ld(0),2.4)*(ld(0)/2.4)*(1-ld(0)/2.4)*4*0.18*(sin(2*PI*312.66*(exp(0.95939*ld(0))-1))+0.3*sin(4*PI*312.66*(exp(0.95939*ld(0))-1)))'
ev rise1.wav 20.0 "$RISE"
ev boom1.wav 20.0 "st(0,t-16);$(thump 'ld(0)' 90 32 6 1.3)"
fx bed1.wav bed1r.wav reverb 30
mix j1.wav -v 0.4 "$tmp/bed1r.wav" -v 0.4 "$tmp/rise1.wav" -v 0.5 "$tmp/boom1.wav" -v 0.55 "$(at 1.0 v1e.wav)" -v 0.55 "$(at 8.0 v2e.wav)" -v 0.5 "$(at 14.2 v1e.wav)"
finish j1.wav kelmaro-sound 20.0 "Jingle Kelmaro Sound"

# ---- jingle 2: steppers at 150 BPM (beat 0.4 s), dub siren sweeps, the voice four times, boom at 24 s
say v3.wav "Darod Urorad Oded!" -v en-us -s 120 -p 40 -a 200
say v4.wav "Kelmaro Sound system!" -v en-us -s 125 -p 36 -a 200
fx v3.wav v3e.wav pad 0 2 pitch -200 overdrive 4 highpass 150 echo 0.8 0.85 300 0.45 600 0.25 900 0.12
fx v4.wav v4e.wav pad 0 2 pitch -250 overdrive 4 highpass 150 echo 0.8 0.85 300 0.45 600 0.25 900 0.12
BED2='st(0,mod(t,0.4));st(1,mod(t+0.4,0.8));st(2,mod(t+0.2,0.4));st(3,min(1,t/0.8)*min(1,max(0,(24.05-t)/0.05)));'
NOISE='(2*random(5)-1)'
ev bed2.wav 25.6 \
  "${BED2}ld(3)*(0.6*$(thump 'ld(0)' 120 48 25 9)+0.35*${NOISE}*(1-exp(-800*ld(1)))*exp(-28*ld(1))+0.1*${NOISE}*exp(-70*ld(2))+0.3*(1-exp(-300*ld(2)))*exp(-6*ld(2))*(1-ld(2)/0.4)*(sin(2*PI*73.42*t)+0.4*sin(2*PI*146.83*t)))" \
  "${BED2}ld(3)*(0.6*$(thump 'ld(0)' 120 48 25 9)+0.35*${NOISE}*(1-exp(-800*ld(1)))*exp(-28*ld(1))+0.12*${NOISE}*exp(-70*ld(2))+0.3*(1-exp(-300*ld(2)))*exp(-6*ld(2))*(1-ld(2)/0.4)*(sin(2*PI*73.42*t)+0.4*sin(2*PI*146.83*t)))"
# Dub siren from 9.6 to 12.8 s: a square-ish tone at 600 Hz, swept ±40 % by a 5 Hz triangle.
ev siren2.wav 25.6 "st(0,t-9.6);gte(ld(0),0)*lt(ld(0),3.2)*min(1,ld(0)/0.02)*min(1,(3.2-ld(0))/0.3)*0.16*(sin(st(1,2*PI*(600*ld(0)-7.64*cos(2*PI*5*ld(0)))))+0.33*sin(3*ld(1))+0.2*sin(5*ld(1)))"
ev boom2.wav 25.6 "st(0,t-24);$(thump 'ld(0)' 90 32 6 1.3)"
fx siren2.wav siren2e.wav echo 0.8 0.8 300 0.5 600 0.3
mix j2.wav -v 0.35 "$tmp/bed2.wav" -v 0.45 "$tmp/siren2e.wav" -v 0.5 "$tmp/boom2.wav" -v 0.55 "$(at 0.8 v1e.wav)" -v 0.55 "$(at 5.6 v3e.wav)" -v 0.55 "$(at 13.6 v4e.wav)" -v 0.55 "$(at 19.2 v2e.wav)"
finish j2.wav kelmaro-sound-2 25.6 "Jingle Kelmaro Sound 2"

# ---- scratches: a "record" s(p) played at a hand-moved position p(t); bars of 2.6 s (92.3 BPM)
# record N NAME TITLE STROKES SOUND DRUMS REVERB: the record scratched by STROKES over its drum loop.
record() {
  local n="$1" name="$2" title="$3"
  ev "scr$n.wav" 20.8 "${4}ld(2)*${5}"
  ev "drums$n.wav" 20.8 "$6"
  fx "drums$n.wav" "drums${n}r.wav" reverb "$7"
  mix "s$n.wav" -v 0.45 "$tmp/scr$n.wav" -v 0.35 "$tmp/drums${n}r.wav"
  finish "s$n.wav" "$name" 20.8 "$title"
}
B=0.65; A=0.31
# p(t) for the four strokes of the four bars: baby, double baby, chopped baby (transformer), forward only.
P="st(0,mod(floor(t/2.6),4));st(1,if(eq(ld(0),1),$A/2*(1-cos(4*PI*t/$B))/2,$A*(1-cos(2*PI*t/$B))/2));st(2,if(eq(ld(0),2),0.5+0.5*tanh(6*sin(8*PI*t/$B)),if(eq(ld(0),3),0.5+0.5*tanh(8*sin(2*PI*t/$B)),1)));"
VOWEL='(0.152*sin(2*PI*200*ld(1))+0.155*sin(2*PI*400*ld(1))+0.686*sin(2*PI*600*ld(1))+1.1*sin(2*PI*800*ld(1))+0.807*sin(2*PI*1000*ld(1))+0.715*sin(2*PI*1200*ld(1))+0.299*sin(2*PI*1400*ld(1))+0.054*sin(2*PI*1600*ld(1)))*(1-exp(-60*ld(1)))*exp(-2*ld(1))*0.22'
DR1="st(0,mod(t,2.6));st(1,mod(t,0.325));$(thump 'ld(0)' 130 45 25 8)+0.8*$(thump 'ld(0)-1.625' 130 45 25 8)+0.5*(2*random(5)-1)*gte(ld(0),0.65)*(1-exp(-900*(ld(0)-0.65)))*exp(-22*(ld(0)-0.65))*lt(ld(0),1.3)+0.5*(2*random(6)-1)*gte(ld(0),1.95)*(1-exp(-900*(ld(0)-1.95)))*exp(-22*(ld(0)-1.95))+0.08*(2*random(7)-1)*exp(-80*ld(1))"
record 1 scratch "Scratch" "$P" "$VOWEL" "$DR1" 20

# Second record: an A major chord stab (sawtooth-like), strokes: tear, flare (two cuts), chirp, baby.
P2="st(0,mod(floor(t/2.6),4));st(1,if(eq(ld(0),0),$A*(1-cos(2*PI*t/$B))/2,if(eq(ld(0),3),$A*(1-cos(4*PI*t/$B))/2,$A*(1-cos(2*PI*t/$B))/2)));st(2,if(eq(ld(0),1),0.5+0.5*tanh(6*sin(12*PI*t/$B)),if(eq(ld(0),2),0.5+0.5*tanh(8*sin(2*PI*t/$B)),if(eq(ld(0),0),0.75+0.25*tanh(6*sin(16*PI*t/$B)),1))));"
STAB='(sin(2*PI*220*ld(1))+0.5*sin(4*PI*220*ld(1))+0.33*sin(6*PI*220*ld(1))+0.8*sin(2*PI*277.18*ld(1))+0.4*sin(4*PI*277.18*ld(1))+0.8*sin(2*PI*329.63*ld(1))+0.4*sin(4*PI*329.63*ld(1))+0.25*sin(8*PI*329.63*ld(1)))*(1-exp(-80*ld(1)))*exp(-4*ld(1))*0.2'
DR2="st(0,mod(t,0.65));st(1,mod(t+0.65,1.3));st(3,mod(t+0.325,0.65));0.6*$(thump 'ld(0)' 140 50 28 9)+0.45*(2*random(5)-1)*(1-exp(-900*ld(1)))*exp(-18*ld(1))+0.12*(2*random(6)-1)*exp(-30*ld(3))"
record 2 scratch-2 "Scratch 2" "$P2" "$STAB" "$DR2" 25

# ---- techno de nuit: 128 BPM (beat 0.46875 s, bar 1.875 s), 8 bars; rendered three times over and
# the middle period kept, so the reverb and filters are in their steady state on both sides of the loop.
TB=0.46875
TK="st(0,mod(t,$TB));($(thump 'ld(0)' 150 48 30 9))*(1-ld(0)/$TB)"
ev t-kick.wav 45 "$TK"
# Bass: 16ths after each kick, the note follows the bars (A A A A F F G A).
TBASS="st(0,mod(t,$TB/4));st(1,floor(mod(t,$TB)/($TB/4)));st(2,floor(mod(t,15)/1.875));st(3,if(lt(ld(2),4),55,if(lt(ld(2),6),43.65,if(lt(ld(2),7),49,55))));gt(ld(1),0)*(1-exp(-400*ld(0)))*exp(-14*ld(0))*(1-4*ld(0)/$TB)*(sin(2*PI*ld(3)*ld(0))+0.5*sin(4*PI*ld(3)*ld(0))+0.33*sin(6*PI*ld(3)*ld(0))+0.25*sin(8*PI*ld(3)*ld(0))+0.2*sin(10*PI*ld(3)*ld(0)))*0.35"
ev t-bass.wav 45 "$TBASS"
THAT="st(0,mod(t+$TB/2,$TB));st(1,mod(t,$TB/4));(0.3*exp(-22*ld(0))*(1-ld(0)/$TB)*(2*random(5)-1)+0.07*exp(-90*ld(1))*(2*random(6)-1))"
ev t-hat.wav 45 "$THAT" "$THAT"
# Stab: A minor on the "and" of beats 2 and 4, in bars 5 to 8 only.
TSTAB="st(0,mod(t+0.5*$TB,2*$TB));st(2,floor(mod(t,15)/1.875));gte(ld(2),4)*(1-exp(-500*ld(0)))*exp(-10*ld(0))*(1-ld(0)/(2*$TB))*(sin(2*PI*220*t)+0.5*sin(4*PI*220*t)+0.8*sin(2*PI*261.63*t)+0.4*sin(4*PI*261.63*t)+0.8*sin(2*PI*329.63*t)+0.4*sin(4*PI*329.63*t))*0.12"
ev t-stab.wav 45 "$TSTAB" "$(echo "$TSTAB" | sed 's/220\*t/220.6*t/g')"
fx t-bass.wav t-bass2.wav lowpass 700
fx t-hat.wav t-hat2.wav highpass 6000 reverb 25
fx t-stab.wav t-stab2.wav lowpass 2500 echo 0.8 0.8 352 0.45 703 0.25 reverb 50
mix t-mix.wav -v 0.45 "$tmp/t-kick.wav" -v 0.4 "$tmp/t-bass2.wav" -v 0.35 "$tmp/t-hat2.wav" -v 0.45 "$tmp/t-stab2.wav"
# Same gain for all three periods (measured on the whole), then the middle one.
sox "$tmp/t-mix.wav" -e floating-point -b 32 "$tmp/t-norm.wav" gain -n -1
# 3 ms fades at both ends: should a player leave a gap at the loop point, it is a silent one.
sox "$tmp/t-norm.wav" -e floating-point -b 32 "$tmp/t-loop.wav" trim 15 15 fade t 0.003 15 0.003
ffmpeg -hide_banner -loglevel error -y -i "$tmp/t-loop.wav" -ar $SR -ac 2 -c:a libmp3lame -b:a 192k \
  -id3v2_version 4 -metadata title="Techno de nuit" -metadata artist="Kelmaro Sound" "$out/techno-de-nuit.mp3"

ls -l "$out"
