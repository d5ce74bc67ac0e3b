// The list of live streams: reads /stats.json every two seconds and shows
// one row per stream, its name linking to its player page.
(function () {
  'use strict';
  var rows = document.querySelector('#streams tbody');
  var status = document.getElementById('status');

  function cell(row, text) {
    var td = document.createElement('td');
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  function bitrate(bits) {
    if (!bits) return '-';
    return bits >= 1e6 ? (bits / 1e6).toFixed(1) + ' Mbit/s' : Math.round(bits / 1e3) + ' kbit/s';
  }

  function show(stats) {
    var names = Object.keys(stats.streams).sort();
    rows.textContent = '';
    names.forEach(function (name) {
      var s = stats.streams[name];
      var row = document.createElement('tr');
      var link = document.createElement('a');
      link.href = '/' + encodeURIComponent(name) + '/';
      link.textContent = name;
      cell(row, '').appendChild(link);
      cell(row, s.codec || '-');
      cell(row, s.live_relay_video_width ? s.live_relay_video_width + 'x' + s.live_relay_video_height : '-');
      cell(row, bitrate(s.live_relay_input_bitrate));
      cell(row, String(s.live_relay_stream_viewers));
      cell(row, s.live_relay_input_connected ? 'connected' : 'waiting for its publisher');
      rows.appendChild(row);
    });
    status.textContent = names.length ? names.length + (names.length === 1 ? ' stream' : ' streams') : 'No stream is live.';
  }

  function refresh() {
    fetch('/stats.json', { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(show)
      .catch(function () { status.textContent = 'The relay does not answer.'; })
      .then(function () { setTimeout(refresh, 2000); });
  }

  refresh();
})();
