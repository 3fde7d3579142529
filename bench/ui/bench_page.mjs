// What the UI benchmarks share: a token from the daemon's login, a page that counts the answers of
// one route it receives in full, the time from a click on a navigation entry until the page's own
// condition holds, and the bounds check that sets the exit status.

export async function loginToken(base, password) {
  const login = await fetch(`${base}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: 'admin', password }),
  });
  const token = (await login.json()).access_token;
  if (!token) throw new Error(`login failed: ${login.status}`);
  return token;
}

// From the page's next load on: window[counter] counts the answers to requests whose URL matches
// `route` (a regular expression's source), window[`${counter}At`] holds when the last one came.
// The token is stored as the UI stores it.
export async function countAnswers(page, route, counter, token) {
  await page.addInitScript(
    ({ source, name }) => {
      window[name] = 0;
      const pattern = new RegExp(source);
      const open = XMLHttpRequest.prototype.open;
      XMLHttpRequest.prototype.open = function benchOpen(method, url, ...rest) {
        if (pattern.test(String(url))) {
          this.addEventListener('loadend', () => {
            window[name] += 1;
            window[`${name}At`] = performance.now();
          });
        }
        return open.call(this, method, url, ...rest);
      };
    },
    { source: route, name: counter },
  );
  await page.addInitScript((t) => localStorage.setItem('token', t), token);
}

// Clicks the navigation entry and gives the milliseconds until `drawn(arg)` holds in the page
// (checked each frame); window.benchClick keeps the click's time.
export async function timeFromClick(page, entry, drawn, arg) {
  await page.evaluate(() => {
    document.addEventListener('click', () => (window.benchClick = performance.now()), { capture: true, once: true });
  });
  await page.click(`.nav-pills >> text=${entry}`);
  return page.evaluate(
    ({ source, value }) =>
      new Promise((resolve) => {
        // eslint-disable-next-line no-new-func
        const test = new Function('arg', `return (${source})(arg);`);
        const check = () => {
          if (test(value)) resolve(performance.now() - window.benchClick);
          else requestAnimationFrame(check);
        };
        check();
      }),
    { source: drawn.toString(), value: arg },
  );
}

// Prints whether the figures are within their bounds; over one, the exit status becomes 1.
export function reportBounds(over, bounds) {
  if (over) {
    console.log(`over the bounds: ${bounds}`);
    process.exitCode = 1;
  } else console.log(`within the bounds: ${bounds}`);
}

export function runBench(main) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
