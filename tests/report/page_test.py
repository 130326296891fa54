#!/usr/bin/python3
"""nightreport's page as a browser shows it.

A small night is made here (Gaussian stars on a noisy sky, one frame
defocused, one cloudy; mapper records and a framewatch dump beside the
frames), nightreport writes its page, and the page must be valid HTML
(html5lib's strict parser) and, in headless Chromium: load without a
console error, every picture decoded, one table row per frame, sorted by a
column when its heading is clicked (and reversed on a second click), the
SVG plots holding a point per measured frame.

Usage: page_test.py <bin dir>   (exit 77: skipped, with the reason)
       page_test.py <bin dir> --time-open <night dir>   (seconds to open its page)
"""
import math
import os
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


try:
    import numpy as np
    from astropy.io import fits
except ImportError as e:
    skip(f"numpy and astropy are needed to make the night ({e})")


def frame(path, minute, sigma=1.4, transparency=1.0, sky=800.0, seed=0):
    """A 320 x 240 frame of 40 stars on a grid, mid-exposure 22:minute:30."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:240, 0:320].astype(float)
    data = sky + rng.normal(0, 6.0, (240, 320))
    for k in range(40):
        cx, cy = 25 + 36 * (k % 8) + 0.3 * (k % 3), 25 + 48 * (k // 8) + 0.2 * (k % 4)
        amp = transparency * 3000.0 * (1 + 0.2 * (k % 5)) * (1.4 / sigma) ** 2
        data += amp * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma ** 2))
    hdr = fits.Header()
    hdr["DATE-OBS"] = f"2026-12-14T22:{minute:02d}:00"
    hdr["EXPTIME"] = 60.0
    hdr["FILTER"] = "R"
    fits.PrimaryHDU(data.astype(np.float32), hdr).writeto(path, overwrite=True)


def make_night(night, bin_dir):
    os.makedirs(f"{night}/cal")
    for k in range(10):
        kind = {3: dict(sigma=3.6), 6: dict(transparency=0.004, sky=3000.0)}.get(k, {})
        frame(f"{night}/cal/n_{k + 1:02d}.fit", 2 * k, seed=k, **kind)
    with open(f"{night}/pointing.dat", "w") as f:
        f.write("Celestron CGE\n51 44 42  2022 1 17 11.00 1023.00 44.70  0.65 0.5500 0.0065\n")
        for k, (dra, ddec) in enumerate([(-2.4, 1.0), (1.5, -0.5), (0.3, 2.2)]):
            f.write(f"05 35 16.44  +22 00 52.2  05 35 06.00  +022 01 51.6   06 54.07"
                    f"   0.000 0.000 ;  -1.3162 {dra:8.2f} {ddec:8.2f}    cal/n_{k + 1:02d}.fit\n")
    # A framewatch dump: its picture (a thumbnail of the first frame made by
    # a first run) and the line it printed.
    os.makedirs(f"{night}/framewatch")
    subprocess.run([f"{bin_dir}/nightreport", "-o", f"{night}/first", night], check=True,
                   stdout=subprocess.DEVNULL)
    os.link(f"{night}/first/thumbs/0001_n_01.fit.jpg", f"{night}/framewatch/out_00000000.jpg")
    with open(f"{night}/framewatch/events.txt", "w") as f:
        f.write("Dump Frame: 00031 00:00:01/06, Window 31, Time: Not available, Stats 1.0 2.0 3.0\n")


def check_html(page):
    try:
        import html5lib
    except ImportError:
        skip("html5lib is not installed (Debian package python3-html5lib)")
    with open(page, "rb") as f:
        html5lib.HTMLParser(strict=True).parse(f)  # raises on the first parse error


def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        skip("selenium is not installed (Debian package python3-selenium)")
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.access(path, os.X_OK):
            skip(f"{path} is not installed (Debian packages chromium and chromium-driver)")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1280,900"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    except Exception as e:  # the browser cannot start here
        skip(f"headless Chromium cannot start: {str(e).splitlines()[0]}")


def wait_for(driver, script, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if driver.execute_script(script):
            return True
        time.sleep(0.05)
    return False


def column(driver, index):
    return driver.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('#frames tbody tr'),"
        " function (r) { var c = r.cells[arguments[0]]; return c.getAttribute('data-v'); });"
        .replace("arguments[0]", str(index)))


def check_page(driver, page, frames):
    from selenium.webdriver.common.by import By
    driver.get("file://" + page)
    assert wait_for(driver, "return document.readyState === 'complete'"), "page never loaded"
    # Every picture, scrolled into view (the thumbnails load lazily), decoded.
    for img in driver.find_elements(By.TAG_NAME, "img"):
        driver.execute_script("arguments[0].scrollIntoView()", img)
        assert wait_for(driver, "return arguments[0].complete && arguments[0].naturalWidth > 0"
                        .replace("arguments[0]", "document.querySelector('img[src=\"%s\"]')"
                                 % img.get_attribute("src").split("/report/")[-1])), \
            f"picture {img.get_attribute('src')} did not load"
    imgs = driver.find_elements(By.TAG_NAME, "img")
    assert len(imgs) == frames + 1, f"{len(imgs)} pictures: a thumbnail per frame and the dump"
    assert all(i.get_attribute("alt") for i in imgs), "a picture without alt text"

    rows = driver.find_elements(By.CSS_SELECTOR, "#frames tbody tr")
    assert len(rows) == frames, f"{len(rows)} table rows for {frames} frames"
    bad = [r.find_element(By.TAG_NAME, "td").text for r in rows if "bad" in r.get_attribute("class")]
    assert bad == ["n_04.fit", "n_07.fit"], f"marked bad: {bad}"

    headings = driver.find_elements(By.CSS_SELECTOR, "#frames th")
    fwhm = [h.text for h in headings].index("FWHM (px)")
    # The cloudy frame has no FWHM: its blank stays last both ways.
    headings[fwhm].click()
    up = column(driver, fwhm)
    values = [float(v) for v in up[:-1]]
    assert up[-1] is None and values == sorted(values) and values[0] < values[-1], f"not ascending: {up}"
    headings[fwhm].click()
    down = column(driver, fwhm)
    assert down[-1] is None and [float(v) for v in down[:-1]] == values[::-1], f"not descending: {down}"
    assert driver.find_element(By.CSS_SELECTOR, "#frames tbody tr td").text == "n_04.fit", \
        "the defocused frame has the widest stars"

    # The cloudy frame has no FWHM to plot.
    for plot, points in (("plot-sky", frames), ("plot-fwhm", frames - 1), ("plot-stars", frames),
                         ("plot-pointing", 3)):
        n = len(driver.find_elements(By.CSS_SELECTOR, f"#{plot} circle"))
        assert n == points, f"{plot}: {n} points, {points} expected"
    red = len(driver.find_elements(By.CSS_SELECTOR, "#plot-stars circle.bad"))
    assert red == 2, f"{red} bad points in the star count plot"

    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, f"console errors: {errors}"
    # Narrow as a phone: the page does not scroll sideways (only the table's box does).
    driver.set_window_size(390, 800)
    width = driver.execute_script("return document.documentElement.scrollWidth")
    assert width <= 400, f"the page is {width} pixels wide on a phone"


def time_open(driver, page):
    """Seconds until the page's load event, in a browser already running:
    a first page of the same origin (an empty file beside the report) starts
    the renderer, as a browser that is open already has."""
    blank = os.path.join(os.path.dirname(page), ".blank.html")
    with open(blank, "w") as f:
        f.write("<!DOCTYPE html><title>blank</title>")
    driver.get("file://" + blank)
    os.remove(blank)
    t0 = time.time()
    driver.get("file://" + page)
    wait_for(driver, "return document.readyState === 'complete'", 60)
    return time.time() - t0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 1
    bin_dir = os.path.abspath(sys.argv[1])
    if len(sys.argv) == 4 and sys.argv[2] == "--time-open":
        driver = browser()
        try:
            print(f"{time_open(driver, os.path.abspath(sys.argv[3]) + '/report/index.html'):.3f}")
        finally:
            driver.quit()
        return 0
    with tempfile.TemporaryDirectory() as work:
        night = work + "/night"
        make_night(night, bin_dir)
        run = subprocess.run([f"{bin_dir}/nightreport", night], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert run.stdout == (f"{night}/cal/n_04.fit: bad (FWHM)\n"
                              f"{night}/cal/n_07.fit: bad (FWHM, elongation, stars)\n"
                              f"{night}/report/index.html\n"), run.stdout
        page = f"{night}/report/index.html"
        check_html(page)
        driver = browser()
        try:
            check_page(driver, page, 10)
        finally:
            driver.quit()
    print("nightreport page: valid HTML, pictures, table, sorting and plots as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
