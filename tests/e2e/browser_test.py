#!/usr/bin/env python3
"""The site service's web page in a real browser (headless Chromium through Selenium).

Usage: browser_test.py URL LIST_JSON RESULT_JSON [--token TOKEN] [--log LOG] [--shot PNG]

Opens URL at a phone's size and checks, each within a bound:
  - with --token: the page asks for a token (the service answers 401), takes it, and goes on;
  - the device table lists exactly the devices of LIST_JSON (`kora-ctl list --json`), by MAC,
    each name as the device gives it (as text: a name with markup in it stays text);
  - the page does not scroll sideways; the grid's cells are at least 44 px on each side;
  - a click on the routing grid's cell of a receiver and a transmitter it does not follow
    shows "confirmed" in that cell, and then the cell marked as the receiver's route, no
    other of its row.
RESULT_JSON gets {"receiver": address, "transmitter": address, "skip": lines of LOG before
the click} for the caller's check of the simulator's log; --shot saves the page as it ends.
Prints one line per step; exits 0 when every check held, 1 on the first that did not (with
what the page showed).
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PHONE = (412, 915)
LOAD_BOUND_S = 30      # the service's first inventory comes after a scan and a read round
ROUTE_BOUND_S = 40     # a route waits up to 10 s for its confirmation
MIN_TOUCH_PX = 44


class Failed(Exception):
    pass


def step(text):
    print(f"browser: {text}", flush=True)


def chromium(profile):
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
                 "--disable-extensions", "--disable-sync", "--disable-background-networking",
                 "--disable-component-update", "--disable-default-apps",
                 "--metrics-recording-only", f"--window-size={PHONE[0]},{PHONE[1]}"):
        options.add_argument(flag)
    binary = shutil.which("chromium")
    if binary:
        options.binary_location = binary
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    driver.set_page_load_timeout(LOAD_BOUND_S)
    driver.set_script_timeout(10)
    return driver


def wait(driver, bound, what, condition):
    try:
        return WebDriverWait(driver, bound, poll_frequency=0.2).until(condition)
    except TimeoutException:
        raise Failed(f"{what} within {bound} s") from None


def table_rows(driver):
    """The device table as [(mac, name)], read in the page."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#devices tbody tr')).map((tr) => [
            tr.dataset.mac || '',
            tr.querySelector('[data-column=name]').textContent,
            tr.querySelector('[data-column=name]').children.length]);""")


def sign_in(driver, token):
    form = wait(driver, LOAD_BOUND_S, "the token form shows (the service answers 401)",
                lambda d: d.find_element(By.ID, "token-form").is_displayed()
                and d.find_element(By.ID, "token-form"))
    form.find_element(By.ID, "token").send_keys(token)
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait(driver, 10, "the token form goes once a token is given",
         lambda d: not d.find_element(By.ID, "token-form").is_displayed())
    stored = driver.execute_script("return sessionStorage.getItem('kora-token');")
    if stored != token:
        raise Failed(f"the token is not kept in sessionStorage (holds {stored!r})")
    step("asked for a token on 401 and kept it in sessionStorage")


def check_table(driver, listed):
    expected = sorted([d["macAddress"], d["deviceName"]] for d in listed if d.get("macAddress"))

    def complete(d):
        rows = table_rows(d)
        return rows if sorted([mac, name] for mac, name, _ in rows) == expected else False

    try:
        rows = WebDriverWait(driver, LOAD_BOUND_S, poll_frequency=0.3).until(complete)
    except TimeoutException:
        raise Failed(f"the device table lists {sorted(r[:2] for r in table_rows(driver))},"
                     f" not {expected}, within {LOAD_BOUND_S} s") from None
    marked = [name for _, name, children in rows if children]
    if marked:
        raise Failed(f"a device name became markup in the table: {marked}")
    step(f"the device table lists the {len(expected)} devices by MAC and name")


def check_layout(driver):
    width = driver.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth];")
    if width[0] > width[1]:
        raise Failed(f"the page scrolls sideways at {PHONE[0]} px: {width[0]} px wide")
    small = driver.execute_script("""
        return Array.from(document.querySelectorAll('#routing button.cell'))
            .map((b) => b.getBoundingClientRect())
            .filter((r) => r.width < arguments[0] || r.height < arguments[0])
            .map((r) => `${r.width}x${r.height}`);""", MIN_TOUCH_PX)
    if small:
        raise Failed(f"grid cells smaller than {MIN_TOUCH_PX} px: {small[:5]}")
    step(f"at {PHONE[0]} px wide the page does not scroll sideways; grid cells are at least"
         f" {MIN_TOUCH_PX} px")


def cell(driver, rx, tx):
    return driver.find_element(By.CSS_SELECTOR, f'#routing button.cell[data-rx="{rx}"]'
                                                f'[data-tx="{tx}"]')


def row_state(driver, rx):
    """{tx MAC: (pressed, state text)} of the receiver's row."""
    return driver.execute_script("""
        const out = {};
        const row = `#routing button.cell[data-rx="${arguments[0]}"]`;
        for (const b of document.querySelectorAll(row)) {
            const s = b.querySelector('.route-state');
            const pressed = b.getAttribute('aria-pressed') === 'true';
            out[b.dataset.tx] = [pressed, s ? s.textContent : ''];
        }
        return out;""", rx)


def route_one(driver, listed, log, result_path):
    by_mac = {d["macAddress"]: d for d in listed if d.get("macAddress")}
    txs = [d for d in listed if d.get("kind") == "tx"]
    rxs = [d for d in listed if d.get("kind") == "rx"]
    choice = None
    for rx in rxs:
        for tx in txs:
            if rx.get("txIp") != tx["address"] and tx.get("groupId") != rx.get("groupId"):
                choice = (rx, tx)
                break
        if choice:
            break
    if not choice:
        raise Failed("no receiver with a transmitter it does not follow to route it to")
    rx, tx = choice
    wait(driver, LOAD_BOUND_S, f"the grid holds the cell {rx['deviceName']} x {tx['deviceName']}",
         lambda d: d.find_elements(By.CSS_SELECTOR,
                                   f'#routing button.cell[data-rx="{rx["macAddress"]}"]'
                                   f'[data-tx="{tx["macAddress"]}"]'))
    before = row_state(driver, rx["macAddress"])
    followed = [by_mac[m]["deviceName"] for m, (pressed, _) in before.items() if pressed]
    step(f"{rx['deviceName']} follows {followed or 'nothing'}; routing it to"
         f" {tx['deviceName']}")
    skip = 0
    if log and os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            skip = sum(1 for _ in f)
    with open(result_path, "w", encoding="utf-8") as f:
        json.dump({"receiver": rx["address"], "transmitter": tx["address"], "skip": skip}, f)

    target = cell(driver, rx["macAddress"], tx["macAddress"])
    driver.execute_script("arguments[0].scrollIntoView({block: 'center', inline: 'center'});",
                          target)
    target.click()

    def settled(d):
        state = row_state(d, rx["macAddress"]).get(tx["macAddress"], (False, ""))[1]
        return state if state in ("confirmed", "not confirmed") or (
            state and not state.startswith("routing")) else False

    try:
        state = WebDriverWait(driver, ROUTE_BOUND_S, poll_frequency=0.2).until(settled)
    except TimeoutException:
        raise Failed(f"the cell shows {row_state(driver, rx['macAddress'])} after"
                     f" {ROUTE_BOUND_S} s, no outcome") from None
    if state != "confirmed":
        status = driver.find_element(By.ID, "route-status").text
        raise Failed(f"the cell says {state!r}, not 'confirmed' ({status})")
    step("the cell says confirmed")

    def marked(d):
        row = row_state(d, rx["macAddress"])
        pressed = [m for m, (p, _) in row.items() if p]
        return row if pressed == [tx["macAddress"]] else False

    try:
        WebDriverWait(driver, ROUTE_BOUND_S, poll_frequency=0.3).until(marked)
    except TimeoutException:
        raise Failed(f"the row does not mark the new route alone within {ROUTE_BOUND_S} s:"
                     f" {row_state(driver, rx['macAddress'])}") from None
    step(f"the grid marks {tx['deviceName']} as {rx['deviceName']}'s route, no other cell of"
         f" its row")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("list_json")
    parser.add_argument("result_json")
    parser.add_argument("--token")
    parser.add_argument("--log")
    parser.add_argument("--shot")
    args = parser.parse_args()
    with open(args.list_json, encoding="utf-8") as f:
        listed = json.load(f)

    profile = tempfile.mkdtemp(prefix="kora-browser-")
    driver = None
    try:
        driver = chromium(profile)
        driver.get(args.url)
        if args.token:
            sign_in(driver, args.token)
        check_table(driver, listed)
        check_layout(driver)
        route_one(driver, listed, args.log, args.result_json)
        if args.shot:
            driver.save_screenshot(args.shot)
        return 0
    except Failed as failure:
        print(f"browser: FAILED: {failure}", flush=True)
        if driver:
            try:
                print("browser: the page's connection line: "
                      f"{driver.find_element(By.ID, 'connection').text!r}", flush=True)
                for entry in driver.get_log("browser")[-10:]:
                    print(f"browser: console: {entry.get('message', '')[:300]}", flush=True)
            except WebDriverException:
                pass
        return 1
    except WebDriverException as error:
        print(f"browser: FAILED: the browser: {error.msg or error}", flush=True)
        return 1
    finally:
        if driver:
            try:
                driver.quit()
            except WebDriverException:
                pass
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    start = time.monotonic()
    status = main()
    step(f"done in {time.monotonic() - start:.1f} s")
    sys.exit(status)
