"""What deploy/monitoring ships, as the tests read it: the alert rules, the
dashboard's expressions, and the metric names both use."""

import json
import os
import re

import yaml

from harness import SOURCE_DIR

MONITORING = os.path.join(SOURCE_DIR, "deploy", "monitoring")
RULES = os.path.join(MONITORING, "alerts.rules.yaml")
RULES_TEST = os.path.join(MONITORING, "alerts_test.yaml")
PROMETHEUS_RULE = os.path.join(MONITORING, "prometheusrule.yaml")
GENERATOR = os.path.join(MONITORING, "generate-prometheusrule")
DASHBOARD = os.path.join(MONITORING, "dashboard.json")

# Names of series Prometheus itself makes for a scrape job.
SCRAPE_SERIES = {"up"}
_HISTOGRAM_SUFFIXES = ("_bucket", "_sum", "_count")
_NAME_RE = re.compile(r"\b((?:zorvik|process)_[a-z0-9_]+|up)\b")


def rules():
    """[(alert name, rule)] of every alert rule."""
    with open(RULES) as f:
        doc = yaml.safe_load(f)
    return [(r["alert"], r) for g in doc["groups"] for r in g["rules"] if "alert" in r]


def dashboard():
    with open(DASHBOARD) as f:
        return json.load(f)


def dashboard_targets():
    """[(panel title, expression)] of every query of the dashboard."""
    out = []
    for panel in dashboard()["panels"]:
        for target in panel.get("targets", []):
            out.append((panel["title"], target["expr"]))
    return out


def concrete(expr, job, rate_interval="30s"):
    """A dashboard expression with its variables filled in, as Grafana would."""
    return expr.replace("$__rate_interval", rate_interval).replace("$job", job)


def metric_names(expr):
    return set(_NAME_RE.findall(expr))


def exported_names():
    """The metric names the service can export, read from the code that
    registers them (the service's own and the process metrics), with the
    series names of its histograms."""
    names = set()
    for path in ("src/monitoring/monitoring.cc", "src/platform/metrics/process.cc"):
        with open(os.path.join(SOURCE_DIR, path)) as f:
            names |= set(re.findall(r'"((?:zorvik|process)_[a-z0-9_]+)"', f.read()))
    with open(os.path.join(SOURCE_DIR, "src/monitoring/monitoring.cc")) as f:
        histograms = re.findall(r'AddHistogram\(\s*"([a-z0-9_]+)"', f.read())
    for h in histograms:
        names |= {h + s for s in _HISTOGRAM_SUFFIXES}
    return names
