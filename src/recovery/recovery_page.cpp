// The recovery page document and its handler.
#include "recovery/recovery_page.h"

#include <httplib.h>

#include "webui/response_writers.h"

namespace kelvo {

const char* const kDefaultRecoveryImageURL = KELVO_RECOVERY_IMAGE_URL;  // a build setting of the provider

// Every text from the server reaches the page through textContent, never as markup.
const char* const kRecoveryPageHTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Create Recovery Media</title>
<style>
body { font-family: sans-serif; background: #0f172a; color: #e2e8f0; padding: 24px; }
.card { background: #111827; border: 1px solid #1f2937; border-radius: 12px; padding: 16px; margin-bottom: 16px; }
label { display: block; margin-bottom: 8px; }
select, input { width: 100%; box-sizing: border-box; padding: 8px; background: #0b1220; color: #e2e8f0; border: 1px solid #1f2937; border-radius: 8px; }
button { background: #0ea5e9; color: white; border: none; padding: 8px 12px; border-radius: 8px; cursor: pointer; }
small { color: #94a3b8; }
#statusRow { display: flex; align-items: center; gap: 12px; margin-top: 8px; }
#progressBar { width: 160px; height: 8px; accent-color: #0ea5e9; }
</style>
</head>
<body>
<h2>Create Recovery Media</h2>
<div class="card">
<label for="diskSelect">USB Disk</label>
<select id="diskSelect"></select>
</div>
<div class="card">
<label for="imageUrl">Recovery Image URL</label>
<input id="imageUrl" type="text" value=")HTML" KELVO_RECOVERY_IMAGE_URL R"HTML(">
<p><small>Download will start automatically when you create media.</small></p>
<label for="checksum">SHA-256 checksum (needed for an http:// address)</label>
<input id="checksum" type="text" spellcheck="false" autocomplete="off">
</div>
<div class="card">
<button id="createButton" type="button">Create Recovery Media</button>
<div id="statusRow"><div id="status"></div><progress id="progressBar" max="100" value="0" hidden></progress></div>
</div>
<script>
(function () {
  var diskSelect = document.getElementById('diskSelect');
  var imageUrl = document.getElementById('imageUrl');
  var checksum = document.getElementById('checksum');
  var statusLine = document.getElementById('status');
  var progressBar = document.getElementById('progressBar');

  function loadDisks() {
    fetch('/recovery/api/disks')
      .then(function (res) { return res.json(); })
      .then(function (data) {
        while (diskSelect.firstChild) diskSelect.removeChild(diskSelect.firstChild);
        var disks = Array.isArray(data.disks) ? data.disks : [];
        disks.forEach(function (d) {
          var opt = document.createElement('option');
          opt.value = String(d.number);
          opt.textContent = 'Disk ' + d.number + ' - ' + d.name + ' (' +
            Math.round(d.size_bytes / (1024 * 1024 * 1024)) + ' GB)';
          diskSelect.appendChild(opt);
        });
      })
      .catch(function () {});
  }

  function poll(jobId) {
    fetch('/recovery/api/status?job_id=' + encodeURIComponent(jobId))
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data.status !== 'success') return;
        var job = data.job || {};
        var status = job.status === undefined || job.status === null ? '' : job.status;
        var progress = job.progress === undefined || job.progress === null ? 0 : job.progress;
        var message = job.message === undefined || job.message === null ? '' : job.message;
        statusLine.textContent = status + ' (' + progress + '%) ' + message;
        progressBar.hidden = false;
        progressBar.value = Number(progress) || 0;
        if (status !== 'completed' && status !== 'failed') {
          setTimeout(function () { poll(jobId); }, 1000);
        }
      })
      .catch(function () {});
  }

  function createMedia() {
    var body = { disk_number: Number(diskSelect.value), image_url: imageUrl.value };
    if (checksum.value.trim() !== '') body.checksum = checksum.value.trim();
    fetch('/recovery/api/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    })
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data.status !== 'success') {
          statusLine.textContent = data.message || 'Failed';
          return;
        }
        poll(data.job_id);
      })
      .catch(function () {});
  }

  document.getElementById('createButton').addEventListener('click', createMedia);
  loadDisks();
})();
</script>
</body>
</html>
)HTML";

void renderRecoveryPage(httplib::Response& res) {
  res.set_content(kRecoveryPageHTML, kHTMLContentType);
}

void handleRecovery(trayApp& /*app*/, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") {
    res.status = 405;
    return;
  }
  renderRecoveryPage(res);
}

}  // namespace kelvo
