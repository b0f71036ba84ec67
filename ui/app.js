// A minimal page controller: shows the version and the log through the bridge.
const bridge = window.__PELMAR__;
const status = document.getElementById('status');
const log = document.getElementById('log');

function addLine(entry) {
  const li = document.createElement('li');
  li.textContent = `${entry.level}: ${entry.message}`;
  log.append(li);
}

async function start() {
  if (!bridge) {
    status.textContent = 'No bridge to the core.';
    return;
  }
  const info = await bridge.core.invoke('app_info');
  status.textContent = `Pelmar App ${info.version}${info.simulate ? ' (simulated modem)' : ''}`;
  (await bridge.core.invoke('logs')).forEach(addLine);
  await bridge.event.listen('log', (e) => addLine(e.payload));
}

start().catch((e) => { status.textContent = String(e); });
