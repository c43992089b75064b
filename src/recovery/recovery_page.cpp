// The recovery page document and its handler.
#include "recovery/recovery_page.h"

#include "webui/response_writers.h"

namespace kelvo {

const char* const kDefaultRecoveryImageURL = KELVO_RECOVERY_IMAGE_URL;  // a build setting of the provider

// Every text from the server reaches the page through textContent, never as markup. The API is
// called through kelvoFetch, which the server puts into the page with the session's token.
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
button.secondary { background: #334155; }
button.danger { background: #dc2626; }
button:disabled { opacity: 0.45; cursor: not-allowed; }
button:focus-visible, select:focus-visible, input:focus-visible { outline: 2px solid #facc15; outline-offset: 2px; }
small { color: #94a3b8; }
fieldset { border: none; margin: 0; padding: 0; }
legend { padding: 0; margin-bottom: 8px; }
label.choice { display: flex; gap: 8px; align-items: center; margin: 8px 0 4px; }
label.choice input { width: auto; }
.detail { margin: 0 0 8px 24px; }
#providerImage { overflow-wrap: anywhere; }
.row { display: flex; gap: 8px; align-items: center; }
.row select { flex: 1; }
#diskEmpty { margin: 8px 0 0; }
#diskWarning { display: block; margin-top: 8px; color: #facc15; }
#confirmLarge { margin-top: 12px; }
#confirmLarge p { color: #facc15; }
#diskError { display: block; margin-top: 4px; overflow-wrap: anywhere; }
#status { margin-top: 8px; min-height: 1.2em; }
#job { margin-top: 12px; }
#jobPhase { font-weight: bold; margin-bottom: 6px; }
#progressBar { width: 100%; height: 10px; accent-color: #0ea5e9; }
#jobFigures { display: flex; flex-wrap: wrap; gap: 4px 16px; margin: 6px 0 10px; color: #cbd5e1; }
#job.completed #jobPhase { color: #4ade80; }
#job.failed #jobPhase, #job.lost #jobPhase { color: #f87171; }
dialog { background: #111827; color: #e2e8f0; border: 1px solid #f87171; border-radius: 12px; padding: 20px; max-width: 460px; }
dialog::backdrop { background: rgba(2, 6, 23, 0.7); }
dialog h3 { margin-top: 0; }
dialog .row { justify-content: flex-end; margin-top: 16px; }
</style>
</head>
<body>
<h2>Create Recovery Media</h2>
<div class="card">
<label for="diskSelect">USB Disk</label>
<div class="row"><select id="diskSelect"></select><button id="refreshButton" type="button" class="secondary">Refresh</button></div>
<small id="diskWarning" hidden></small>
<div id="diskEmpty" hidden><p>No USB disk found. Insert a USB stick and press Refresh.</p><small id="diskError"></small></div>
</div>
<div class="card">
<fieldset id="imageSource">
<legend>Recovery image</legend>
<div id="providerChoice" hidden>
<label class="choice"><input type="radio" name="imageSource" id="sourceProvider" value="provider">The provider's recovery image</label>
<p class="detail"><small id="providerImage">Checking the provider's recovery image&hellip;</small></p>
</div>
<label class="choice"><input type="radio" name="imageSource" id="sourceAddress" value="address" checked>Recovery Image URL</label>
<div class="detail">
<input id="imageUrl" type="text" aria-label="Recovery Image URL" value=")HTML" KELVO_RECOVERY_IMAGE_URL R"HTML(">
<p><small>Download will start automatically when you create media.</small></p>
</div>
<label class="choice"><input type="radio" name="imageSource" id="sourceFile" value="file">Use a file on this PC</label>
<div class="detail">
<input id="imagePath" type="text" spellcheck="false" autocomplete="off" aria-label="Path of the image file" placeholder="C:\Images\recovery.img or file:///C:/Images/recovery.img">
<p><small>The file is read with your account's rights and copied before it is written.</small></p>
</div>
<label for="checksum">SHA-256 checksum (needed for an http:// address)</label>
<input id="checksum" type="text" spellcheck="false" autocomplete="off">
</fieldset>
</div>
<div class="card">
<button id="createButton" type="button" disabled>Create Recovery Media</button>
<div id="status" role="status" aria-live="polite"></div>
<div id="job" hidden>
<div id="jobPhase"></div>
<progress id="progressBar" max="100" value="0" aria-label="Progress of this step"></progress>
<div id="jobFigures"><span id="jobBytes"></span><span id="jobSpeed"></span><span id="jobTimeLeft"></span></div>
<button id="cancelJobButton" type="button" class="secondary">Cancel</button>
</div>
</div>
<dialog id="confirmDialog" aria-labelledby="confirmTitle" aria-describedby="confirmText">
<h3 id="confirmTitle">Erase this disk?</h3>
<p id="confirmText"></p>
<div id="confirmLarge" hidden><p id="confirmLargeText"></p><label for="confirmNumber">Disk number</label><input id="confirmNumber" type="text" inputmode="numeric" autocomplete="off" spellcheck="false"></div>
<div class="row"><button id="confirmCancel" type="button" class="secondary">Cancel</button><button id="confirmErase" type="button" class="danger">Erase and write</button></div>
</dialog>
<script>
(function () {
  var diskSelect = document.getElementById('diskSelect');
  var refreshButton = document.getElementById('refreshButton');
  var diskEmpty = document.getElementById('diskEmpty');
  var diskError = document.getElementById('diskError');
  var imageUrl = document.getElementById('imageUrl');
  var checksum = document.getElementById('checksum');
  var providerChoice = document.getElementById('providerChoice');
  var providerImage = document.getElementById('providerImage');
  var sourceProvider = document.getElementById('sourceProvider');
  var sourceAddress = document.getElementById('sourceAddress');
  var sourceFile = document.getElementById('sourceFile');
  var imagePath = document.getElementById('imagePath');
  var createButton = document.getElementById('createButton');
  var statusLine = document.getElementById('status');
  var jobBox = document.getElementById('job');
  var jobPhase = document.getElementById('jobPhase');
  var progressBar = document.getElementById('progressBar');
  var jobBytes = document.getElementById('jobBytes');
  var jobSpeed = document.getElementById('jobSpeed');
  var jobTimeLeft = document.getElementById('jobTimeLeft');
  var cancelJobButton = document.getElementById('cancelJobButton');
  var dialog = document.getElementById('confirmDialog');
  var confirmText = document.getElementById('confirmText');
  var diskWarning = document.getElementById('diskWarning');
  var confirmLarge = document.getElementById('confirmLarge');
  var confirmLargeText = document.getElementById('confirmLargeText');
  var confirmNumber = document.getElementById('confirmNumber');
  var confirmErase = document.getElementById('confirmErase');

  var GiB = 1024 * 1024 * 1024;
  // Above this (64 GB as disks are sold) a disk is more likely someone's backup drive than a stick: the
  // list warns, and erasing it takes its number typed in.
  var largeDiskBytes = 64000000000;
  var jobRunning = false;
  var currentJob = null;   // the id the page follows
  var pollTimer = null;
  var failedPolls = 0;
  var providerURL = imageUrl.value;  // the provider's image, as the page was served
  var sourceChosen = false;         // the user picked or typed a source: the offer no longer picks one
  var phaseWords = {
    queued: 'Waiting to start',
    downloading: 'Downloading the recovery image',
    verifying: 'Checking the image against its checksum',
    writing: 'Writing the image to the USB disk',
    validating: 'Reading the USB disk back to verify it',
    completed: 'Completed: the recovery media is ready',
    failed: 'Failed'
  };

  function ended(status) { return status === 'completed' || status === 'failed'; }

  // Whole gigabytes from 10 GB up, one decimal below; a disk too small to show so in megabytes.
  function diskSize(bytes) {
    var gb = bytes / GiB;
    if (gb < 0.05) return amount(bytes);
    return (gb < 10 ? (Math.round(gb * 10) / 10).toFixed(1) : String(Math.round(gb))) + ' GB';
  }

  // Where a disk is about to be erased, always one decimal.
  function exactDiskSize(bytes) {
    return bytes / GiB < 0.05 ? amount(bytes) : (bytes / GiB).toFixed(1) + ' GB';
  }

  function amount(bytes) {
    var units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    var value = bytes;
    var unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    return unit === 0 ? value + ' bytes' : value.toFixed(1) + ' ' + units[unit];
  }

  function timeLeft(seconds) {
    if (seconds < 60) return 'less than a minute left';
    var minutes = Math.round(seconds / 60);
    if (minutes < 60) return 'about ' + minutes + (minutes === 1 ? ' minute left' : ' minutes left');
    var hours = Math.floor(minutes / 60);
    return 'about ' + hours + ' h ' + (minutes % 60) + ' min left';
  }

  // The provider's image, described by its signed manifest when the tray has checked one.
  function loadImage() {
    kelvoFetch('/recovery/api/image')
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data.status === 'success' && !data.signed) {
          providerChoice.hidden = true;
          return;
        }
        providerChoice.hidden = false;
        if (data.status !== 'success' || !data.image) {
          sourceProvider.disabled = true;
          providerImage.textContent = 'The provider\'s image cannot be offered: ' + String(data.message || 'no answer');
          return;
        }
        var image = data.image;
        providerURL = String(data.image_url);
        sourceProvider.disabled = false;
        var size = amount(Number(image.size));
        if (Number(image.image_size) !== Number(image.size)) size += ', ' + amount(Number(image.image_size)) + ' unpacked';
        providerImage.textContent = String(image.name) + ' ' + String(image.version) + ' (' + size + ')' +
          (image.release_date ? ', released ' + String(image.release_date) : '');
        if (!sourceChosen) sourceProvider.checked = true;
      })
      .catch(function (err) {
        sourceProvider.disabled = true;
        providerImage.textContent = 'The tray did not answer: ' + err.message;
      });
  }


  function isLarge(bytes) { return Number(bytes) > largeDiskBytes; }

  function selectedDisk() {
    var opt = diskSelect.options[diskSelect.selectedIndex];
    return opt && opt.value !== '' ? opt : null;
  }

  function updateCreate() {
    var chosen = selectedDisk();
    createButton.disabled = chosen === null || jobRunning;
    diskWarning.hidden = !(chosen && isLarge(chosen.dataset.size));
    diskWarning.textContent = diskWarning.hidden ? '' : 'Disk ' + chosen.value + ' is larger than 64 GB. ' +
      'A USB stick rarely is: make sure it is not a disk that holds your files or backups.';
  }

  function showDisks(disks, error) {
    while (diskSelect.firstChild) diskSelect.removeChild(diskSelect.firstChild);
    // With a choice to make, the user makes it: nothing is chosen for them.
    if (disks.length > 1) {
      var none = document.createElement('option');
      none.value = '';
      none.textContent = 'Choose a USB disk\u2026';
      none.disabled = true;
      none.selected = true;
      diskSelect.appendChild(none);
    }
    disks.forEach(function (d) {
      var opt = document.createElement('option');
      opt.value = String(d.number);
      opt.textContent = 'Disk ' + d.number + ' - ' + d.name + ' (' + diskSize(d.size_bytes) + ')' +
        (isLarge(d.size_bytes) ? ' \u26a0 larger than 64 GB' : '');
      opt.dataset.name = String(d.name);
      opt.dataset.size = String(d.size_bytes);
      diskSelect.appendChild(opt);
    });
    diskSelect.disabled = disks.length === 0;
    diskEmpty.hidden = disks.length !== 0;
    diskError.textContent = disks.length === 0 ? error : '';
    updateCreate();
  }

  function loadDisks() {
    refreshButton.disabled = true;
    kelvoFetch('/recovery/api/disks')
      .then(function (res) { return res.json(); })
      .then(function (data) {
        var disks = Array.isArray(data.disks) ? data.disks : [];
        showDisks(disks, data.status === 'success' ? '' : String(data.message || ''));
      })
      .catch(function (err) { showDisks([], 'The tray did not answer: ' + err.message); })
      .then(function () { refreshButton.disabled = false; });
  }

  function showJob(job) {
    var status = job.status === undefined || job.status === null ? '' : job.status;
    var progress = job.progress === undefined || job.progress === null ? 0 : job.progress;
    var message = job.message === undefined || job.message === null ? '' : job.message;
    statusLine.textContent = status + ' (' + progress + '%) ' + message;
    jobBox.hidden = false;
    jobBox.className = ended(status) ? status : '';
    var phase = status === 'downloading' && message === 'Copying the image file' ? message : phaseWords[status];
    // A queued job with a message is waiting for something the user must do (the approval prompt).
    jobPhase.textContent = status === 'failed' ? 'Failed: ' + message
      : status === 'queued' && message !== '' ? message : (phase || status);
    progressBar.value = Number(progress) || 0;
    var done = typeof job.bytes_done === 'number' ? job.bytes_done : null;
    var total = typeof job.bytes_total === 'number' ? job.bytes_total : null;
    var speed = typeof job.bytes_per_second === 'number' ? job.bytes_per_second : null;
    var live = !ended(status);
    jobBytes.textContent = live && done !== null ? amount(done) + (total !== null ? ' of ' + amount(total) : '') : '';
    jobSpeed.textContent = live && speed !== null ? amount(speed) + '/s' : '';
    jobTimeLeft.textContent = live && speed > 0 && total !== null && done !== null ? timeLeft((total - done) / speed) : '';
    jobRunning = live;
    cancelJobButton.hidden = !live;
    updateCreate();
  }

  function lostContact() {
    statusLine.textContent = 'Lost contact with the tray';
    jobBox.className = 'lost';
    jobPhase.textContent = 'Lost contact with the tray';
  }

  function poll(jobId) {
    pollTimer = null;
    kelvoFetch('/recovery/api/status?job_id=' + encodeURIComponent(jobId))
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (jobId !== currentJob) return;
        failedPolls = 0;
        if (data.status !== 'success') { jobRunning = false; cancelJobButton.hidden = true; updateCreate(); return; }
        var job = data.job || {};
        showJob(job);
        if (!ended(job.status)) pollTimer = setTimeout(function () { poll(jobId); }, 1000);
      })
      .catch(function () {
        if (jobId !== currentJob) return;
        // One missed answer is no news; three in a row are.
        failedPolls++;
        if (failedPolls >= 3) lostContact();
        pollTimer = setTimeout(function () { poll(jobId); }, 1000);
      });
  }

  function follow(jobId) {
    currentJob = jobId;
    failedPolls = 0;
    if (pollTimer) clearTimeout(pollTimer);
    poll(jobId);
  }

  function startJob() {
    var body = { disk_number: Number(diskSelect.value) };
    if (sourceProvider.checked) {
      // The tray takes the address, checksum and size from the provider's signed manifest.
      body.image_url = providerURL;
    } else {
      if (sourceFile.checked) body.image_path = imagePath.value;
      else body.image_url = imageUrl.value;
      if (checksum.value.trim() !== '') body.checksum = checksum.value.trim();
    }
    jobRunning = true;
    updateCreate();
    kelvoFetch('/recovery/api/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    })
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data.status !== 'success') {
          jobRunning = false;
          updateCreate();
          statusLine.textContent = data.message || 'Failed';
          return;
        }
        follow(data.job_id);
      })
      .catch(function () {
        jobRunning = false;
        updateCreate();
        statusLine.textContent = 'Lost contact with the tray';
      });
  }

  // A large disk is erased only once its number is typed in.
  function eraseAllowed() {
    var opt = selectedDisk();
    return opt !== null && (!isLarge(opt.dataset.size) || confirmNumber.value.trim() === opt.value);
  }

  function askToErase() {
    var opt = selectedDisk();
    if (!opt) return;
    confirmText.textContent = 'All data on Disk ' + opt.value + ' \u2013 ' + opt.dataset.name + ' (' +
      exactDiskSize(Number(opt.dataset.size)) + ') will be erased.';
    var large = isLarge(opt.dataset.size);
    confirmLarge.hidden = !large;
    confirmLargeText.textContent = large ? 'This disk is larger than 64 GB. If it holds your files or backups, ' +
      'they will be lost. To erase it, type its number (' + opt.value + '):' : '';
    confirmNumber.value = '';
    confirmErase.disabled = !eraseAllowed();
    dialog.showModal();
    document.getElementById('confirmCancel').focus();
  }

  function cancelJob() {
    if (!currentJob) return;
    cancelJobButton.disabled = true;
    kelvoFetch('/recovery/api/cancel', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ job_id: currentJob })
    })
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data.status !== 'success') statusLine.textContent = data.message || 'Failed';
        else jobPhase.textContent = 'Cancelling\u2026';
      })
      .catch(function () { statusLine.textContent = 'Lost contact with the tray'; })
      .then(function () { cancelJobButton.disabled = false; });
  }

  // After a reload: the running job if there is one, else the last one.
  function findJob() {
    kelvoFetch('/recovery/api/jobs')
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (currentJob || !Array.isArray(data.jobs) || data.jobs.length === 0) return;
        var running = data.jobs.filter(function (j) { return !ended(j.status); });
        var job = running.length > 0 ? running[0] : data.jobs[0];
        showJob(job);
        if (!ended(job.status)) follow(job.id);
      })
      .catch(function () {});
  }

  imageUrl.addEventListener('input', function () { sourceChosen = true; sourceAddress.checked = true; });
  imagePath.addEventListener('input', function () { sourceChosen = true; sourceFile.checked = true; });
  [sourceProvider, sourceAddress, sourceFile].forEach(function (radio) {
    radio.addEventListener('change', function () { sourceChosen = true; });
  });
  createButton.addEventListener('click', askToErase);
  refreshButton.addEventListener('click', loadDisks);
  cancelJobButton.addEventListener('click', cancelJob);
  document.getElementById('confirmCancel').addEventListener('click', function () { dialog.close(); });
  confirmErase.addEventListener('click', function () {
    if (!eraseAllowed()) return;
    dialog.close();
    startJob();
  });
  confirmNumber.addEventListener('input', function () { confirmErase.disabled = !eraseAllowed(); });
  diskSelect.addEventListener('change', updateCreate);
  dialog.addEventListener('close', function () { createButton.focus(); });
  loadDisks();
  loadImage();
  findJob();
})();
</script>
</body>
</html>
)HTML";

void renderRecoveryPage(webReply& res) { res.setContent(kRecoveryPageHTML, kHTMLContentType); }

void handleRecovery(const webRequest& /*req*/, webReply& res) { renderRecoveryPage(res); }

}  // namespace kelvo
