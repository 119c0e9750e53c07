// The page that `hubdev live` and `hubdev live-hub` serve at "/": a local
// browser viewer for tests and people. window.brisolView(channel, quality)
// makes a receive-only offer and posts it (POST /live/<channel>?quality=...
// with a channel, POST /whep without), brisolStop() deletes the session,
// brisolPush() opens the push socket and collects its notices in
// brisolNotices.
#pragma once

namespace hubdev {

inline constexpr const char* kViewerPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>hubdev live</title></head>
<body>
<video id="video" autoplay muted playsinline style="max-width:100%"></video>
<pre id="state"></pre>
<script>
window.brisolView = async function (channel, quality) {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const media = new MediaStream();
  pc.ontrack = (e) => { media.addTrack(e.track); document.getElementById('video').srcObject = media; };
  pc.onconnectionstatechange = () => { document.getElementById('state').textContent = pc.connectionState; };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 2000);
  });
  const url = channel ? '/live/' + encodeURIComponent(channel) + '?quality=' + encodeURIComponent(quality || 'hd')
                      : '/whep';
  if (window.brisolTimes) window.brisolTimes.posted = performance.now();
  const r = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/sdp'},
                              body: pc.localDescription.sdp});
  if (r.status !== 201) throw new Error(url + ' answered ' + r.status + ': ' + await r.text());
  window.brisolSession = r.headers.get('Location');
  const answer = await r.text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
  window.brisolPC = pc;
  return {candidates: answer.split('\n').filter((l) => l.startsWith('a=candidate')).length};
};
window.brisolStop = async function () {
  const r = await fetch(window.brisolSession, {method: 'DELETE'});
  window.brisolPC.close();
  return r.status;
};
window.brisolNotices = [];
window.brisolPush = function () {
  return new Promise((opened) => {
    const ws = new WebSocket('ws://' + location.host + '/ws');
    ws.onopen = () => opened(true);
    ws.onmessage = (m) => String(m.data).split('\n').forEach((n) => window.brisolNotices.push(JSON.parse(n)));
    window.brisolSocket = ws;
  });
};
</script>
</body></html>
)html";

}  // namespace hubdev
