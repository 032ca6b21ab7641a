// A stand-in for the native core that speaks the desktop protocol: it answers
// window.webkit.messageHandlers.invoke.postMessage({cmd, args}) with a promise of the answer's
// JSON text (or a rejection with the failure's text) and delivers
// events through window.__QARN__.onEvent(name, payload). It is a classic script (no imports or
// exports) so a browser test can inject it before the page loads and a unit test can import it.
(function () {
  'use strict';

  // The settings as the core's table has them (checked against the command harness's dump by
  // tests/unit/fake-core-settings.test.ts).
  var SETTING_DEFAULTS = {
    ocr_source_lang: 'Auto',
    ocr_high_precision: false,
    screen_capture_mode: 'active-window',
    translation_tone: 'natural',
    custom_prompt: '',
    source_lang: 'Auto',
    last_source_lang: null,
    target_lang: 'French',
    insight_lang: 'English',
    active_model: 'gemini-3-flash-preview',
    summon_shortcut: 'Ctrl+Alt+Z',
    snipe_shortcut: 'Ctrl+Alt+S',
    translate_screen_shortcut: 'Ctrl+Alt+T',
    keep_open: false,
    hardware_acceleration: true,
    ghost_always_on_top: true,
    byok_enabled: false,
    byok_provider: '',
    byok_models: '{}',
    byok_features: '',
    byok_for_insights: false,
    byok_key_validated: '{}',
    cached_user_name: '',
    cached_user_avatar: '',
    cached_user_email: '',
  };

  var GETTERS = {
    get_ocr_source_lang: 'ocr_source_lang',
    get_ocr_high_precision: 'ocr_high_precision',
    get_screen_capture_mode: 'screen_capture_mode',
    get_translation_tone: 'translation_tone',
    get_custom_prompt: 'custom_prompt',
    get_source_lang: 'source_lang',
    get_last_source_lang: 'last_source_lang',
    get_target_lang: 'target_lang',
    get_insight_lang: 'insight_lang',
    get_active_model: 'active_model',
    get_summon_shortcut: 'summon_shortcut',
    get_snipe_shortcut: 'snipe_shortcut',
    get_translate_screen_shortcut: 'translate_screen_shortcut',
    get_keep_open: 'keep_open',
    get_hardware_acceleration: 'hardware_acceleration',
    get_ghost_always_on_top: 'ghost_always_on_top',
    get_byok_enabled: 'byok_enabled',
    get_byok_provider: 'byok_provider',
    get_byok_models: 'byok_models',
    get_byok_features: 'byok_features',
    get_byok_for_insights: 'byok_for_insights',
    get_byok_key_validated: 'byok_key_validated',
  };

  // command: [setting key, argument key, event sent after the save (or null)]
  var SETTERS = {
    save_ocr_high_precision: ['ocr_high_precision', 'enabled', 'ocr-high-precision-update'],
    save_screen_capture_mode: ['screen_capture_mode', 'mode', null],
    save_translation_tone: ['translation_tone', 'tone', 'tone-update'],
    save_custom_prompt: ['custom_prompt', 'prompt', 'custom-prompt-update'],
    save_source_lang: ['source_lang', 'lang', null],
    save_last_source_lang: ['last_source_lang', 'lang', null],
    save_target_lang: ['target_lang', 'lang', 'settings-update'],
    save_insight_lang: ['insight_lang', 'lang', 'insight-lang-update'],
    save_summon_shortcut: ['summon_shortcut', 'shortcut', 'summon-shortcut-update'],
    save_snipe_shortcut: ['snipe_shortcut', 'shortcut', null],
    save_translate_screen_shortcut: ['translate_screen_shortcut', 'shortcut', null],
    save_keep_open: ['keep_open', 'enabled', 'keep-open-update'],
    save_hardware_acceleration: ['hardware_acceleration', 'enabled', 'hardware-acceleration-update'],
    save_ghost_always_on_top: ['ghost_always_on_top', 'enabled', 'ghost-always-on-top-update'],
    save_byok_enabled: ['byok_enabled', 'enabled', 'byok-update'],
    save_byok_provider: ['byok_provider', 'provider', 'byok-provider-update'],
    save_byok_models: ['byok_models', 'models', null],
    save_byok_features: ['byok_features', 'features', 'byok-features-update'],
    save_byok_key_validated: ['byok_key_validated', 'validated', null],
    save_byok_for_insights: ['byok_for_insights', 'enabled', 'byok-for-insights-update'],
    save_active_model: ['active_model', 'model', 'model-update'],
    save_ocr_source_lang: ['ocr_source_lang', 'lang', null],
  };

  var WINDOW_COMMANDS = [
    'show_main_window', 'hide_window', 'minimize_window', 'close_window', 'start_drag',
    'open_settings', 'open_history', 'open_updater', 'start_snipe', 'choose_snipe_capture',
    'start_screen_capture_choice', 'show_flyout', 'hide_flyout', 'clear_shortcuts',
    'enable_shortcuts', 'update_shortcuts', 'restart_app',
    // The capture flows answer null; their events are the test's to send.
    'process_snipe', 'process_screen_translate_zone', 'process_screen_translate',
  ];

  var AI_COMMANDS = ['translate_text', 'explain_text', 'generate_suggestions', 'lookup_word', 'translate_screen_batch', 'test_byok_key'];

  // The core's parse of a shortcut text: modifiers and one letter; anything else is refused.
  var MODIFIERS = ['ALT', 'CTRL', 'CONTROL', 'SHIFT', 'WIN', 'META', 'SUPER', 'COMMAND'];
  function checkShortcut(text) {
    var key = null;
    String(text).split('+').forEach(function (raw) {
      var part = raw.trim().toUpperCase();
      if (MODIFIERS.indexOf(part) !== -1) return;
      if (/^[A-Z]$/.test(part)) key = part;
      else throw 'Unsupported key: ' + part;
    });
    if (key === null) throw 'No key specified in shortcut';
  }
  // As the core refuses a shortcut without Ctrl, Alt or Win.
  var COMMAND_MODIFIERS = ['ALT', 'CTRL', 'CONTROL', 'WIN', 'META', 'SUPER', 'COMMAND'];
  function needsModifier(text) {
    return !String(text).split('+').some(function (raw) { return COMMAND_MODIFIERS.indexOf(raw.trim().toUpperCase()) !== -1; });
  }

  // Values cross the bridge as JSON, exactly as they do between the real core and a page.
  function asJson(value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }

  // An answer goes to the page as its JSON text, as the real core sends it.
  function answerText(value) {
    return JSON.stringify(value === undefined ? null : value);
  }

  function install(win, options) {
    options = options || {};
    var qarn = win.__QARN__ || (win.__QARN__ = {});
    if (options.label !== null) qarn.label = options.label === undefined ? 'main' : options.label;
    qarn.scaleFactor = options.scaleFactor || 1;
    // The hosted backend the core was started with, as the desktop's start script gives it.
    qarn.backend = options.backend ? asJson(options.backend) : null;

    var settings = Object.assign({}, SETTING_DEFAULTS, options.settings || {});
    var secrets = Object.assign({}, options.secrets || {});
    var history = asJson(options.history || []);
    var tickets = [];
    var sticky = false;
    // A flyout window whose page starts after the core took a payload finds it pending.
    var flyoutPayload = asJson(options.flyoutPayload || null);
    var persistent = {};
    var once = {};
    // Failures of the first call of a command, set before the page runs: {cmd: text}.
    Object.keys(options.failOnce || {}).forEach(function (cmd) { once[cmd] = [options.failOnce[cmd]]; });
    var holds = {};
    var aiScript = {};
    // Milliseconds before a command's answer arrives: {cmd: ms}, as a busy core or keyring answers.
    var latency = Object.assign({}, options.latency || {});

    var core = {
      settings: settings,
      secrets: secrets,
      history: history,
      calls: [],
      registered: [SETTING_DEFAULTS.summon_shortcut, SETTING_DEFAULTS.snipe_shortcut, SETTING_DEFAULTS.translate_screen_shortcut],
      /** What get_shortcut_status answers: per shortcut null, or {shortcut, error} when refused. */
      shortcutStatus: options.shortcutStatus || { summon: null, snipe: null, translateScreen: null },
      emitted: [],
      opened: [],
      updateAvailable: options.updateAvailable || null,
      updateDownload: options.updateDownload || null,
      hardwareId: options.hardwareId === undefined ? 'fake-machine-id' : options.hardwareId,
      outerPosition: options.outerPosition || { x: 0, y: 0 },
      /** The desktop's monitors, physical pixels; one the window's size by default. */
      monitors: options.monitors ? asJson(options.monitors) : null,
      primaryMonitor: options.primaryMonitor || 0,
      version: options.version || '0.1.0',
      /** What read_recent_logs answers: the core's log tail. */
      recentLogs: options.recentLogs || '',
      tickets: tickets,

      /** The calls that move, show, hide or resize windows, in order. */
      windowCalls: function () {
        return core.calls.filter(function (c) {
          return WINDOW_COMMANDS.indexOf(c.cmd) !== -1 || c.cmd.indexOf('plugin:window|') === 0;
        });
      },
      callsOf: function (cmd) {
        return core.calls.filter(function (c) { return c.cmd === cmd; });
      },
      /** Queues replies for an AI command: a text is the model's reply, {error, kind?} a failure. */
      scriptAi: function (cmd) {
        var list = aiScript[cmd] || (aiScript[cmd] = []);
        for (var i = 1; i < arguments.length; i++) list.push(arguments[i]);
      },
      /** Answers held back by a scripted {hold: name}, until the test releases them. */
      held: {},
      release: function (name) {
        var h = core.held[name];
        if (h) h();
      },
      fail: function (cmd, text) { persistent[cmd] = text; },
      /** The next call of cmd waits until release(name), then runs as usual. */
      holdNext: function (cmd, name) { (holds[cmd] || (holds[cmd] = [])).push(name); },
      /** Every later call of cmd answers ms milliseconds after it was made. */
      slow: function (cmd, ms) { latency[cmd] = ms; },
      failNext: function (cmd, text) { (once[cmd] || (once[cmd] = [])).push(text); },
      clearFailures: function () { persistent = {}; once = {}; },
      /** Sends an event to the page the way the core does: name and payload as arguments. */
      emit: function (name, payload) {
        var data = asJson(payload);
        core.emitted.push({ event: name, payload: data });
        core.receive(name, data);
        // Events reach every window: a test that opens several pages relays them across.
        if (typeof win.__qarnRelay === 'function') win.__qarnRelay(name, data);
      },
      /** Delivers an event that another window's core sent. */
      receive: function (name, data) {
        core.pending++;
        win.setTimeout(function () {
          core.pending--;
          var target = win.__QARN__;
          if (target && typeof target.onEvent === 'function') target.onEvent(name, data);
        }, 0);
      },
      /** Answers and events not yet delivered (held answers excluded): 0 when the page is idle. */
      pending: 0,
      /** The clipboard of the fake desktop: its text, or null when it holds none. */
      clipboard: options.clipboard === undefined ? '' : options.clipboard,
    };

    // A scripted failure as the core answers it: {error, kind, subjects} as JSON text where it
    // names a kind, the plain text where it does not (as cores before kinds answered).
    function failure(f) {
      if (!f || typeof f !== 'object' || !f.kind) return String(f && typeof f === 'object' ? f.error : f);
      var doc = { error: f.error, kind: f.kind };
      if (f.subjects) doc.subjects = f.subjects;
      return JSON.stringify(doc);
    }

    function monitors() {
      if (core.monitors) return asJson(core.monitors);
      var s = qarn.scaleFactor;
      return [{ name: 'fake-monitor', position: { x: 0, y: 0 }, size: { width: Math.round(win.innerWidth * s), height: Math.round(win.innerHeight * s) }, scaleFactor: s }];
    }

    function run(cmd, args) {
      if (Object.prototype.hasOwnProperty.call(GETTERS, cmd)) {
        var v = settings[GETTERS[cmd]];
        return v === undefined ? SETTING_DEFAULTS[GETTERS[cmd]] : v;
      }
      if (Object.prototype.hasOwnProperty.call(SETTERS, cmd)) {
        var s = SETTERS[cmd];
        if (!(s[1] in args)) throw 'invalid args `' + s[1] + '` for command `' + cmd + '`';
        settings[s[0]] = args[s[1]];
        if (s[2]) core.emit(s[2], args[s[1]]);
        return null;
      }
      if (AI_COMMANDS.indexOf(cmd) !== -1) {
        var queue = aiScript[cmd] || [];
        if (queue.length === 0) throw 'no scripted answer for ' + cmd;
        var answer = queue.shift();
        if (answer && typeof answer === 'object' && 'error' in answer) throw failure(answer);
        return answer;
      }
      switch (cmd) {
        case 'plugin:event|emit':
          core.emit(args.event, args.payload);
          return null;
        case 'plugin:window|scale_factor':
          return qarn.scaleFactor;
        case 'plugin:window|outer_position':
          return core.outerPosition;
        case 'plugin:window|available_monitors':
          return monitors();
        case 'plugin:window|primary_monitor':
          return monitors()[core.primaryMonitor] || null;
        case 'plugin:window|set_size':
          return null;
        case 'plugin:window|inner_size':
          return { width: Math.round(win.innerWidth * qarn.scaleFactor), height: Math.round(win.innerHeight * qarn.scaleFactor) };
        case 'plugin:app|version':
          return core.version;
        case 'plugin:updater|check':
          return core.updateAvailable;
        case 'plugin:process|restart':
          return null;
        case 'plugin:opener|open_url':
          if (!/^(https?:|mailto:|tel:)/i.test(String(args.url))) throw 'Not allowed to open url ' + args.url;
          core.opened.push(args.url);
          return null;
        case 'get_hardware_id':
          if (core.hardwareId === null) throw 'hardware id unavailable';
          return core.hardwareId;
        case 'get_secure_token':
          return Object.prototype.hasOwnProperty.call(secrets, args.key) ? secrets[args.key] : '';
        case 'save_secure_token':
          secrets[args.key] = args.value;
          // The desktop has one credential store for every window: a test may join theirs.
          if (typeof win.__qarnSecretRelay === 'function') win.__qarnSecretRelay(args.key, args.value);
          return null;
        case 'delete_secure_token':
          delete secrets[args.key];
          if (typeof win.__qarnSecretRelay === 'function') win.__qarnSecretRelay(args.key, null);
          return null;
        // One page per fake core: no other window holds edits to wait for.
        case 'note_unsaved_edits':
        case 'unsaved_edits_saved':
        case 'save_unsaved_edits':
          return null;
        case 'save_cached_user':
          settings.cached_user_name = args.name;
          settings.cached_user_avatar = args.avatar;
          settings.cached_user_email = args.email;
          return null;
        case 'clear_cached_user':
          settings.cached_user_name = '';
          settings.cached_user_avatar = '';
          settings.cached_user_email = '';
          return null;
        case 'get_cached_user':
          return { name: settings.cached_user_name, avatar: settings.cached_user_avatar, email: settings.cached_user_email };
        case 'get_local_history':
          return history;
        case 'add_to_local_history':
          history.unshift(args.entry);
          history.length = Math.min(history.length, 100);
          return null;
        case 'update_local_history_entry': {
          if (!args.patch || typeof args.patch !== 'object' || Array.isArray(args.patch)) throw 'patch must be a JSON object';
          for (var i = 0; i < history.length; i++) {
            var e = history[i];
            if (e && (String(e.id) === args.entryId || String(e.created_at) === args.entryId)) {
              Object.assign(e, args.patch);
              core.emit('history-entry-updated', e);
              return null;
            }
          }
          return null;
        }
        case 'remove_from_local_history': {
          var before = history.length;
          for (var j = history.length - 1; j >= 0; j--) {
            var h = history[j];
            if (h && (String(h.id) === args.entryId || String(h.created_at) === args.entryId)) history.splice(j, 1);
          }
          if (history.length !== before) core.emit('history-removed', args.entryId);
          return null;
        }
        case 'get_ticket_history':
          return tickets;
        case 'add_ticket_history_entry':
          tickets.unshift(args.entry);
          tickets.length = Math.min(tickets.length, 50);
          return null;
        case 'read_recent_logs':
          return core.recentLogs;
        case 'grab_selection':
          // As the desktop's clipboard answers: null stands for a clipboard without text.
          if (typeof core.clipboard !== 'string') throw 'Failed to read clipboard: clipboard: the clipboard holds no text';
          return core.clipboard;
        case 'get_sticky_state':
          return sticky;
        case 'toggle_sticky':
          sticky = !sticky;
          return sticky;
        case 'get_flyout_content':
          return flyoutPayload;
        case 'show_flyout':
          flyoutPayload = args.payload;
          core.emit('flyout-content', args.payload);
          return null;
        case 'hide_flyout':
          flyoutPayload = null;
          core.emit('flyout-closed', null);
          return null;
        case 'open_updater':
          core.emit('trigger-update-check', null);
          return null;
        case 'update_shortcuts':
          checkShortcut(args.summon);
          checkShortcut(args.snipe);
          checkShortcut(args.translateScreen);
          [['summon', 'Summon Ghost'], ['snipe', 'Screen Snipe'], ['translateScreen', 'Translate Screen']].forEach(function (r) {
            if (needsModifier(args[r[0]])) {
              throw failure({ error: r[1] + ' (' + args[r[0]] + '): a global shortcut needs Ctrl, Alt or Win besides its letter', kind: 'shortcut-refused', subjects: [r[0]] });
            }
          });
          core.registered = [args.summon, args.snipe, args.translateScreen];
          // As the core, every shortcut it could not register is answered, named by its row.
          var refused = [['summon', 'Summon Ghost'], ['snipe', 'Screen Snipe'], ['translateScreen', 'Translate Screen']]
            .filter(function (r) { return core.shortcutStatus[r[0]]; });
          if (refused.length) {
            throw failure({
              error: refused.map(function (r) { return r[1] + ' (' + core.shortcutStatus[r[0]].shortcut + '): ' + core.shortcutStatus[r[0]].error; }).join('; '),
              kind: 'shortcut-refused',
              subjects: refused.map(function (r) { return r[0]; }),
            });
          }
          return null;
        case 'get_shortcut_status':
          return asJson(core.shortcutStatus);
        case 'clear_shortcuts':
          core.registered = [];
          return null;
        case 'enable_shortcuts':
          core.registered = [
            settings.summon_shortcut || SETTING_DEFAULTS.summon_shortcut,
            settings.snipe_shortcut || SETTING_DEFAULTS.snipe_shortcut,
            settings.translate_screen_shortcut || SETTING_DEFAULTS.translate_screen_shortcut,
          ];
          return null;
        case 'start_snipe':
        case 'choose_snipe_capture':
          core.emit('snipe-start', null);
          return null;
      }
      if (WINDOW_COMMANDS.indexOf(cmd) !== -1) return null;
      if (cmd.indexOf('plugin:') === 0) throw 'Command ' + cmd.slice(7) + ' not allowed by ACL';
      throw 'Command ' + cmd + ' not found';
    }

    // The download the updater plug-in reports: {contentLength, chunks: [bytes...], holdAfter, error}.
    // Started, the chunks as Progress, Finished, then the answer; with holdAfter the reports stop
    // after that many chunks until the test calls release('download').
    function runDownload(resolve, reject) {
      var d = core.updateDownload || { contentLength: 0, chunks: [] };
      var send = function (payload) { core.emit('updater://download', payload); };
      send({ event: 'Started', data: { contentLength: d.contentLength === undefined ? null : d.contentLength } });
      var chunks = d.chunks || [];
      var rest = function (from) {
        for (var i = from; i < chunks.length; i++) send({ event: 'Progress', data: { chunkLength: chunks[i] } });
        if (d.error) {
          reject(failure(d.error));
          return;
        }
        send({ event: 'Finished' });
        win.setTimeout(function () { resolve(answerText(null)); }, 0);
      };
      var upTo = typeof d.holdAfter === 'number' ? Math.min(d.holdAfter, chunks.length) : chunks.length;
      for (var i = 0; i < upTo; i++) send({ event: 'Progress', data: { chunkLength: chunks[i] } });
      if (upTo < chunks.length || typeof d.holdAfter === 'number') {
        core.held.download = function () {
          delete core.held.download;
          rest(upTo);
        };
        return;
      }
      rest(upTo);
    }

    var handler = {
      postMessage: function (message) {
        var cmd = message && message.cmd;
        var args = asJson((message && message.args) || {});
        core.calls.push({ cmd: cmd, args: args });
        core.pending++;
        return new Promise(function (resolve, reject) {
          // Answers arrive asynchronously, as they do from the real core.
          win.setTimeout(function () {
            core.pending--;
            try {
              if (once[cmd] && once[cmd].length) throw once[cmd].shift();
              if (Object.prototype.hasOwnProperty.call(persistent, cmd)) throw persistent[cmd];
              if (cmd === 'plugin:updater|download_and_install') {
                runDownload(resolve, reject);
                return;
              }
              if (holds[cmd] && holds[cmd].length) {
                var holdName = holds[cmd].shift();
                core.held[holdName] = function () {
                  delete core.held[holdName];
                  try {
                    resolve(answerText(run(cmd, args)));
                  } catch (e) {
                    reject(typeof e === 'string' ? e : String(e && e.message ? e.message : e));
                  }
                };
                return;
              }
              var queue = aiScript[cmd];
              var next = queue && queue[0];
              if (next && typeof next === 'object' && 'hold' in next) {
                // A scripted answer the test lets go later: {hold: name, reply: text or {error}}.
                queue.shift();
                core.held[next.hold] = function () {
                  delete core.held[next.hold];
                  if (next.reply && typeof next.reply === 'object' && 'error' in next.reply) reject(failure(next.reply));
                  else resolve(answerText(next.reply));
                };
                return;
              }
              resolve(answerText(run(cmd, args)));
            } catch (err) {
              // A scripted {error, kind} failure arrives as the core sends it.
              if (err && typeof err === 'object' && err.kind) reject(failure(err));
              else reject(typeof err === 'string' ? err : String(err && err.message ? err.message : err));
            }
          }, latency[cmd] || 0);
        });
      },
    };
    win.webkit = win.webkit || {};
    win.webkit.messageHandlers = win.webkit.messageHandlers || {};
    win.webkit.messageHandlers.invoke = handler;
    win.__FAKE_CORE__ = core;
    return core;
  }

  globalThis.QarnFakeCore = { install: install, SETTING_DEFAULTS: SETTING_DEFAULTS, GETTERS: GETTERS, SETTERS: SETTERS };
})();
