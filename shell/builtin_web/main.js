// The page every window shows until the front end is built: it names the app and the window and
// reads the settings snapshot through the bridge.
const q = window.__QUORVEL__;
const out = document.getElementById('out');
document.getElementById('label').textContent = q ? '窗口: ' + q.label : '';
document.getElementById('read').addEventListener('click', () => {
  q.invoke('get_system_settings_snapshot').then(
    (r) => { out.textContent = JSON.stringify(r.effective, null, 1); },
    (e) => { out.textContent = '错误: ' + JSON.stringify(e); });
});
