// The recording panel's stand-in: shows the recording state the session reports.
const q = window.__QUORVEL__;
if (q) {
  q.listen('recording-session-snapshot', (e) => {
    document.getElementById('state').textContent = e.payload && e.payload.isRecording ? '录音中' : '识别中';
  });
}
