// The player of /NAME/: plays NAME's HLS playlist (index.m3u8 beside the
// page), natively where the browser can, otherwise with hls.js (served by
// the relay). A key given to the page (?key=...) goes with the playlist.
// Until the stream is live the page waits and asks again. ?player=hls.js
// takes hls.js even where the browser plays HLS itself.
(function () {
  'use strict';
  var video = document.getElementById('video');
  var status = document.getElementById('status');
  var name = decodeURIComponent(location.pathname.replace(/^\/+|\/+$/g, ''));
  var query = new URLSearchParams(location.search);
  var key = query.get('key');
  var playlist = 'index.m3u8' + (key ? '?key=' + encodeURIComponent(key) : '');
  var player = window.relayPlayer = { name: name, mode: '', errors: [] };
  document.title = name + ' - live';

  function say(text) { status.textContent = name + ': ' + text; }

  function later(fn) { setTimeout(fn, 1000); }

  // Calls `then` once the playlist is there.
  function whenLive(then) {
    fetch(playlist, { cache: 'no-store' })
      .then(function (r) {
        if (r.ok) return then();
        say(r.status === 401 ? 'this stream needs a key (add ?key=... to the address)' : 'waiting for the stream');
        later(function () { whenLive(then); });
      })
      .catch(function () {
        say('the relay does not answer');
        later(function () { whenLive(then); });
      });
  }

  function start() {
    var playing = video.play();
    if (playing && playing.catch) playing.catch(function () { say('press play'); });
  }

  function playNatively() {
    player.mode = 'native';
    video.src = playlist;
    video.addEventListener('error', function () {
      player.errors.push('media error: ' + (video.error ? video.error.code + ' ' + video.error.message : ''));
      say('lost the stream; waiting for it');
      later(function () { whenLive(function () { video.src = playlist; start(); }); });
    });
    start();
  }

  function playWithHlsJs() {
    player.mode = 'hls.js';
    var hls = new Hls({ liveSyncDurationCount: 3 });
    hls.on(Hls.Events.ERROR, function (event, data) {
      if (!data.fatal) return;
      player.errors.push(data.type + ': ' + data.details);
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        hls.recoverMediaError();
      } else {
        say('lost the stream; waiting for it');
        later(function () { whenLive(function () { hls.loadSource(playlist); hls.startLoad(); }); });
      }
    });
    hls.loadSource(playlist);
    hls.attachMedia(video);
    hls.on(Hls.Events.MANIFEST_PARSED, start);
  }

  // hls.js only where the browser cannot play the playlist itself.
  function choosePlayer() {
    say('starting');
    var hlsJs = query.get('player') === 'hls.js';
    if (!hlsJs && video.canPlayType('application/vnd.apple.mpegurl')) return playNatively();
    var script = document.createElement('script');
    script.src = '/hls.light.min.js';
    script.onload = function () {
      if (window.Hls && Hls.isSupported()) playWithHlsJs();
      else say('this browser plays neither HLS nor Media Source Extensions');
    };
    document.head.appendChild(script);
  }

  video.addEventListener('playing', function () { say('playing'); });
  whenLive(choosePlayer);
})();
