"""The deployable package: the kustomize base as a cluster would receive it,
alone and with each optional component (monitoring, network policy,
autoscaling), and the container build file against the binary it ships.

The manifests are rendered by the real `kubectl kustomize` and every object is
read through the Kubernetes client's models (required fields, enumerations,
unknown fields); the "restricted" pod security level, the probes, mounts and
ports are checked explicitly, and the ClusterRole is compared with the API
calls the service's Kubernetes client makes."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import yaml
from kubernetes.client import ApiClient

import monitoring_assets
from harness import BIN, SOURCE_DIR

DEPLOY = os.path.join(SOURCE_DIR, "deploy")

MODELS = {
    ("v1", "Namespace"): "V1Namespace",
    ("v1", "ServiceAccount"): "V1ServiceAccount",
    ("v1", "ConfigMap"): "V1ConfigMap",
    ("v1", "Service"): "V1Service",
    ("apps/v1", "Deployment"): "V1Deployment",
    ("policy/v1", "PodDisruptionBudget"): "V1PodDisruptionBudget",
    ("rbac.authorization.k8s.io/v1", "ClusterRole"): "V1ClusterRole",
    ("rbac.authorization.k8s.io/v1", "ClusterRoleBinding"): "V1ClusterRoleBinding",
}

# What each optional component adds to the base (kinds), and the models of
# those the Kubernetes client knows.
COMPONENTS = {
    "monitoring": ["ConfigMap", "PrometheusRule", "ServiceMonitor"],
    "networkpolicy": ["NetworkPolicy"],
    "autoscaling": ["HorizontalPodAutoscaler"],
}
COMPONENT_MODELS = {
    ("networking.k8s.io/v1", "NetworkPolicy"): "V1NetworkPolicy",
    # The client Debian ships predates the autoscaling/v2 model; v2beta2 has
    # the same fields (v2 took it over unchanged).
    ("autoscaling/v2", "HorizontalPodAutoscaler"): "V2beta2HorizontalPodAutoscaler",
    ("monitoring.coreos.com/v1", "PrometheusRule"): None,
    ("monitoring.coreos.com/v1", "ServiceMonitor"): None,
}

# Volume types the restricted level allows.
RESTRICTED_VOLUMES = {"configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim",
                      "projected", "secret"}

# Worst case of the start-up provider fetches: two providers, two documents
# each, three attempts of at most 30 s (the HTTPS client's total timeout) and
# the two longest back-off waits (0.5 s and 1.126 s, then 2.534 s) per fetch.
PROVIDER_FETCH_WORST_SECONDS = 2 * 2 * (3 * 30 + 0.5 + 1.126 + 2.534)


def normalize(value):
    """Drops what a model does not keep for absent values (None, empty maps)."""
    if isinstance(value, dict):
        out = {k: normalize(v) for k, v in value.items() if v is not None}
        return {k: v for k, v in out.items() if v != {} or k in ("emptyDir",)}
    if isinstance(value, list):
        return [normalize(v) for v in value]
    return value


def render(components=None):
    """The base as kubectl kustomize renders it; with `components`, through an
    overlay that adds those components, as an operator would use them."""
    if components is None:
        out = subprocess.run(["kubectl", "kustomize", DEPLOY], capture_output=True, text=True, timeout=120)
    else:
        with tempfile.TemporaryDirectory(prefix="zorvik-overlay-") as overlay:
            base = os.path.relpath(DEPLOY, overlay)
            with open(os.path.join(overlay, "kustomization.yaml"), "w") as f:
                yaml.safe_dump({"apiVersion": "kustomize.config.k8s.io/v1beta1", "kind": "Kustomization",
                                "resources": [base], "components": [f"{base}/{c}" for c in components]}, f)
            out = subprocess.run(["kubectl", "kustomize", overlay], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("kubectl kustomize failed:\n" + out.stderr)
    return [d for d in yaml.safe_load_all(out.stdout) if d]


def validate(test, doc, model):
    """Reads `doc` through the Kubernetes client's model: missing required
    fields, bad enumerations and unknown fields fail."""
    client = ApiClient()
    # Raises on missing required fields and bad enumerations.
    obj = client._ApiClient__deserialize(doc, model)
    # A field the model does not know (a typo, a wrong level) is lost in the
    # round trip; the API server would reject it.
    test.assertEqual(normalize(client.sanitize_for_serialization(obj)), normalize(doc))


@unittest.skipUnless(shutil.which("kubectl"), "kubectl not installed")
class KustomizeBaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs = render()
        cls.by_kind = {}
        for d in cls.docs:
            cls.by_kind.setdefault(d["kind"], []).append(d)

    def one(self, kind):
        self.assertEqual(len(self.by_kind.get(kind, [])), 1, kind)
        return self.by_kind[kind][0]

    def test_every_object_is_valid_for_its_api(self):
        self.assertEqual(sorted(self.by_kind), sorted(k for _, k in MODELS))
        for doc in self.docs:
            with self.subTest(kind=doc["kind"]):
                model = MODELS.get((doc["apiVersion"], doc["kind"]))
                self.assertIsNotNone(model, f"unexpected {doc['apiVersion']} {doc['kind']}")
                validate(self, doc, model)
                if doc["kind"] not in ("Namespace", "ClusterRole", "ClusterRoleBinding"):
                    self.assertEqual(doc["metadata"].get("namespace"), "zorvik-selvane")

    def pod(self):
        return self.one("Deployment")["spec"]["template"]

    def container(self):
        containers = self.pod()["spec"]["containers"]
        self.assertEqual(len(containers), 1)
        return containers[0]

    def test_pod_meets_the_restricted_security_level(self):
        spec = self.pod()["spec"]
        pod_sc = spec.get("securityContext", {})
        for field in ("hostNetwork", "hostPID", "hostIPC"):
            self.assertFalse(spec.get(field, False), field)
        for v in spec.get("volumes", []):
            kinds = set(v) - {"name"}
            self.assertTrue(kinds <= RESTRICTED_VOLUMES, f"volume {v['name']}: {kinds}")
        self.assertEqual(pod_sc.get("seccompProfile", {}).get("type"), "RuntimeDefault")
        for c in spec["containers"] + spec.get("initContainers", []):
            sc = c.get("securityContext", {})
            with self.subTest(container=c["name"]):
                self.assertTrue(sc.get("runAsNonRoot", pod_sc.get("runAsNonRoot")))
                self.assertNotEqual(sc.get("runAsUser", pod_sc.get("runAsUser")), 0)
                self.assertIs(sc.get("allowPrivilegeEscalation"), False)
                self.assertFalse(sc.get("privileged", False))
                self.assertIn("ALL", sc.get("capabilities", {}).get("drop", []))
                self.assertTrue(set(sc.get("capabilities", {}).get("add", [])) <= {"NET_BIND_SERVICE"})
                self.assertIn(sc.get("seccompProfile", pod_sc.get("seccompProfile", {})).get("type"),
                              ("RuntimeDefault", "Localhost"))
                self.assertIs(sc.get("readOnlyRootFilesystem"), True)
                for p in c.get("ports", []):
                    self.assertNotIn("hostPort", p)
        ns = self.one("Namespace")
        self.assertEqual(ns["metadata"]["labels"].get("pod-security.kubernetes.io/enforce"), "restricted")

    def test_container_image_resources_and_probes(self):
        c = self.container()
        image = c["image"]
        self.assertRegex(image, r"^[^@]+:[A-Za-z0-9_][A-Za-z0-9_.-]*$", "image with a fixed tag")
        self.assertNotEqual(image.rsplit(":", 1)[1], "latest")
        self.assertIn(c.get("imagePullPolicy"), ("IfNotPresent", "Always"))
        for kind in ("requests", "limits"):
            self.assertEqual(set(c["resources"][kind]), {"cpu", "memory"}, kind)

        ports = {p["name"]: p["containerPort"] for p in c["ports"]}
        config = yaml.safe_load(self.one("ConfigMap")["data"]["config.yaml"])
        self.assertEqual(ports["https"], config["port"])
        for name in ("startupProbe", "readinessProbe", "livenessProbe"):
            with self.subTest(probe=name):
                get = c[name]["httpGet"]
                self.assertEqual((get["path"], get["scheme"]), ("/healthz", "HTTPS"))
                self.assertIn(get["port"], (ports["https"], "https"))
        startup = c["startupProbe"]
        budget = startup.get("periodSeconds", 10) * startup.get("failureThreshold", 3)
        self.assertGreaterEqual(budget, PROVIDER_FETCH_WORST_SECONDS)

        env = {e["name"]: e.get("value") for e in c.get("env", [])}
        m = re.fullmatch(r"(.*):(\d+)", env.get("METRICS_ADDRESS", ""))
        self.assertIsNotNone(m, "METRICS_ADDRESS host:port")
        self.assertEqual(ports.get("metrics"), int(m.group(2)))
        # Providers are followed, every few minutes: rotation is picked up
        # without hammering the provider.
        interval = env.get("PROVIDER_REFRESH_INTERVAL", "")
        self.assertRegex(interval, r"^\+?[0-9]+$")
        self.assertGreaterEqual(int(interval), 60)
        # The drain, its 5 s for requests in progress and a margin fit in the
        # grace period before SIGKILL.
        drain = int(env["SHUTDOWN_DRAIN_SECONDS"])
        self.assertGreaterEqual(self.pod()["spec"]["terminationGracePeriodSeconds"], drain + 5 + 5)
        # Every configured provider's tokens are checked for their audience.
        for section, variable in (("oidchostconfig", "PRIMARY_PROVIDER_AUDIENCES"),
                                  ("altoidchostconfig", "ALTERNATE_PROVIDER_AUDIENCES")):
            if (config.get(section) or {}).get("issuer"):
                entries = [a.strip() for a in (env.get(variable) or "").split(",")]
                self.assertTrue(all(entries), f"{variable}: {env.get(variable)!r}")

        # The client memory budget and the memory limit agree: idle (15 MiB)
        # + budget + 16 MiB of allocator slack within three quarters of the
        # limit, the rest for the kernel's socket buffers.
        limit = re.fullmatch(r"(\d+)(Mi|Gi)", c["resources"]["limits"]["memory"])
        self.assertIsNotNone(limit, "memory limit in Mi or Gi")
        limit_mib = int(limit.group(1)) * (1024 if limit.group(2) == "Gi" else 1)
        budget_mib = int(env.get("CLIENT_MEMORY_BUDGET", "0"))
        self.assertGreater(budget_mib, 0, "CLIENT_MEMORY_BUDGET set")
        self.assertLessEqual(15 + budget_mib + 16, limit_mib * 3 // 4)
        # And under a connect flood, with the allocator's churn (four tenths
        # of the budget), still within the limit.
        self.assertLessEqual(15 + budget_mib * 1.4 + 16, limit_mib)

    def test_configuration_and_certificate_mounts(self):
        c = self.container()
        spec = self.pod()["spec"]
        mounts = {m["name"]: m for m in c["volumeMounts"]}
        volumes = {v["name"]: v for v in spec["volumes"]}
        config_dir = mounts["config"]["mountPath"]
        tls_dir = mounts["tls"]["mountPath"]
        # Siblings: neither mount hides or sits inside the other.
        self.assertEqual(os.path.dirname(config_dir), os.path.dirname(tls_dir))
        self.assertNotEqual(config_dir, tls_dir)
        for m in mounts.values():
            self.assertTrue(m.get("readOnly"), m["name"])
            # A subPath mount never sees the Secret's updates.
            self.assertNotIn("subPath", m)
        self.assertEqual(volumes["config"]["configMap"]["name"], self.one("ConfigMap")["metadata"]["name"])
        self.assertIn("secretName", volumes["tls"]["secret"])

        self.assertEqual(len(c["args"]), 1)
        config_path = c["args"][0]
        self.assertEqual(os.path.dirname(config_path), config_dir)
        self.assertIn(os.path.basename(config_path), self.one("ConfigMap")["data"])
        config = yaml.safe_load(self.one("ConfigMap")["data"]["config.yaml"])
        # The keys of a kubernetes.io/tls Secret.
        self.assertEqual(config["certpath"], tls_dir + "/tls.crt")
        self.assertEqual(config["keypath"], tls_dir + "/tls.key")

    def test_the_process_reads_the_key_and_other_users_do_not(self):
        # The kubelet writes a Secret's files as root with the volume's mode
        # (0644 by default); with fsGroup it gives them to that group, adds
        # group read, and adds the group to the container's processes.
        spec = self.pod()["spec"]
        pod_sc = spec.get("securityContext", {})
        sc = self.container().get("securityContext", {})
        uid = sc.get("runAsUser", pod_sc.get("runAsUser"))
        gid = sc.get("runAsGroup", pod_sc.get("runAsGroup"))
        fs_group = pod_sc.get("fsGroup")
        groups = {gid, *pod_sc.get("supplementalGroups", [])} | ({fs_group} if fs_group is not None else set())
        secret = {v["name"]: v for v in spec["volumes"]}["tls"]["secret"]
        mode = secret.get("defaultMode", 0o644)
        for item in secret.get("items", []):
            if item["key"] == "tls.key":
                mode = item.get("mode", mode)
        owner_gid = 0
        if fs_group is not None:
            owner_gid, mode = fs_group, mode | 0o440
        self.assertNotEqual(uid, 0)
        readable = bool(mode & 0o004) or (bool(mode & 0o040) and owner_gid in groups)
        self.assertTrue(readable, f"tls.key {mode:o} root:{owner_gid}, process {uid}:{sorted(groups)}")
        self.assertEqual(mode & 0o007, 0, f"tls.key {mode:o} is readable by every user")

    def test_selectors_names_and_the_registered_url(self):
        deployment = self.one("Deployment")
        pod_labels = self.pod()["metadata"]["labels"]
        selector = deployment["spec"]["selector"]["matchLabels"]
        self.assertLessEqual(selector.items(), pod_labels.items())
        service = self.one("Service")
        self.assertLessEqual(service["spec"]["selector"].items(), pod_labels.items())
        pdb = self.one("PodDisruptionBudget")
        self.assertLessEqual(pdb["spec"]["selector"]["matchLabels"].items(), pod_labels.items())
        self.assertLess(pdb["spec"]["minAvailable"], deployment["spec"]["replicas"])

        spread = self.pod()["spec"]["topologySpreadConstraints"]
        self.assertIn("kubernetes.io/hostname", [s["topologyKey"] for s in spread])
        for s in spread:
            self.assertLessEqual(s["labelSelector"]["matchLabels"].items(), pod_labels.items())

        port_names = {p["name"] for p in self.container()["ports"]}
        for p in service["spec"]["ports"]:
            self.assertIn(p["targetPort"], port_names)

        sa = self.one("ServiceAccount")["metadata"]
        self.assertEqual(self.pod()["spec"]["serviceAccountName"], sa["name"])
        binding = self.one("ClusterRoleBinding")
        self.assertEqual(binding["roleRef"]["name"], self.one("ClusterRole")["metadata"]["name"])
        self.assertEqual(binding["subjects"], [{"kind": "ServiceAccount", "name": sa["name"],
                                                "namespace": sa["namespace"]}])

        # The broker is told the Service's in-cluster name, port and path.
        config = yaml.safe_load(self.one("ConfigMap")["data"]["config.yaml"])
        url = urllib.parse.urlsplit(config["tuskenoconfig"]["webhookurl"])
        svc = service["metadata"]
        self.assertEqual(url.scheme, "https")
        self.assertEqual(url.hostname, f"{svc['name']}.{svc['namespace']}.svc")
        https = [p for p in service["spec"]["ports"] if p["name"] == "https"][0]
        self.assertEqual(url.port, https["port"])
        self.assertEqual(url.path, config["endpoint"])

    def test_cluster_role_grants_exactly_the_calls_the_service_makes(self):
        with open(os.path.join(SOURCE_DIR, "src/platform/kube/webhook_authenticator.h")) as f:
            header = f.read()
        group = re.search(r'kTuskenoAuthenticationGroup = "([^"]+)"', header).group(1)
        resource = re.search(r'kWebhookAuthenticatorResource = "([^"]+)"', header).group(1)

        # Every request the service sends goes through RESTClient::Do.
        calls = set()
        for root, _, files in os.walk(os.path.join(SOURCE_DIR, "src")):
            for f in files:
                if not f.endswith(".cc") or f.endswith("_test.cc"):
                    continue
                with open(os.path.join(root, f)) as source:
                    text = source.read()
                for method, rest in re.findall(r'->Do\("([A-Z]+)",\s*([^;]*);', text):
                    named = '+ "/"' in rest.replace(" ", "").replace('+"/"', '+ "/"')
                    verb = {"GET": "get" if named else "list", "POST": "create", "PUT": "update",
                            "PATCH": "patch", "DELETE": "delete"}[method]
                    self.assertIn("WebhookAuthenticatorsPath()", rest, f"{f}: call outside the broker's resource")
                    calls.add(verb)
        self.assertEqual(calls, {"get", "create", "update"})

        rules = self.one("ClusterRole")["rules"]
        granted = {(g, r, v) for rule in rules for g in rule["apiGroups"] for r in rule["resources"]
                   for v in rule["verbs"]}
        self.assertEqual(granted, {(group, resource, v) for v in calls})
        self.assertNotIn("Role", self.by_kind)


def key_of(doc):
    return (doc["kind"], doc["metadata"].get("namespace"), doc["metadata"]["name"])


def pod_port(container, port):
    """A port of a NetworkPolicy or Service (a name or a number) as the
    container's port number."""
    by_name = {p["name"]: p["containerPort"] for p in container["ports"]}
    return by_name.get(port, port)


@unittest.skipUnless(shutil.which("kubectl"), "kubectl not installed")
class KustomizeComponentsTest(unittest.TestCase):
    """The optional components, each added to the base through an overlay."""

    @classmethod
    def setUpClass(cls):
        cls.base = render()
        cls.rendered = {name: render([name]) for name in COMPONENTS}
        cls.rendered["all"] = render(list(COMPONENTS))

    def one(self, docs, kind):
        found = [d for d in docs if d["kind"] == kind]
        self.assertEqual(len(found), 1, kind)
        return found[0]

    def test_each_component_adds_its_objects_and_leaves_the_base_as_it_is(self):
        base = {key_of(d): d for d in self.base}
        for name, docs in self.rendered.items():
            with self.subTest(component=name):
                kinds = COMPONENTS[name] if name in COMPONENTS else [k for ks in COMPONENTS.values() for k in ks]
                added = [d for d in docs if key_of(d) not in base]
                self.assertEqual(sorted(d["kind"] for d in added), sorted(kinds))
                for doc in added:
                    self.assertEqual(doc["metadata"].get("namespace"), "zorvik-selvane", key_of(doc))
                    model = COMPONENT_MODELS.get((doc["apiVersion"], doc["kind"]), "V1ConfigMap")
                    if model:
                        validate(self, doc, model)
                for doc in docs:
                    if key_of(doc) not in base:
                        continue
                    expected = base[key_of(doc)]
                    if doc["kind"] == "Deployment" and name in ("autoscaling", "all"):
                        # The autoscaler owns the replica count.
                        self.assertNotIn("replicas", doc["spec"])
                        expected = dict(expected, spec={k: v for k, v in expected["spec"].items()
                                                        if k != "replicas"})
                    self.assertEqual(doc, expected, key_of(doc))

    def test_autoscaler_keeps_two_replicas_and_agrees_with_the_disruption_budget(self):
        docs = self.rendered["autoscaling"]
        hpa = self.one(docs, "HorizontalPodAutoscaler")["spec"]
        deployment = self.one(docs, "Deployment")
        pdb = self.one(docs, "PodDisruptionBudget")["spec"]
        self.assertEqual(hpa["scaleTargetRef"], {"apiVersion": "apps/v1", "kind": "Deployment",
                                                 "name": deployment["metadata"]["name"]})
        self.assertGreaterEqual(hpa["minReplicas"], 2)
        self.assertGreaterEqual(hpa["maxReplicas"], hpa["minReplicas"])
        # At its minimum a node drain can still evict one pod while the
        # budget's minimum stays available.
        self.assertIsInstance(pdb["minAvailable"], int)
        self.assertLess(pdb["minAvailable"], hpa["minReplicas"])
        pods = deployment["spec"]["template"]["metadata"]["labels"]
        self.assertLessEqual(pdb["selector"]["matchLabels"].items(), pods.items())
        # On CPU, below the container's limit (a target above it is never reached).
        [metric] = hpa["metrics"]
        self.assertEqual((metric["type"], metric["resource"]["name"]), ("Resource", "cpu"))
        container = deployment["spec"]["template"]["spec"]["containers"][0]
        target = metric["resource"]["target"]

        def millicores(q):
            return int(q[:-1]) if str(q).endswith("m") else int(float(q) * 1000)

        self.assertEqual(target["type"], "AverageValue")
        self.assertLess(millicores(target["averageValue"]), millicores(container["resources"]["limits"]["cpu"]))

    def test_network_policy_admits_the_service_port_and_the_metrics_port(self):
        docs = self.rendered["networkpolicy"]
        policy = self.one(docs, "NetworkPolicy")["spec"]
        deployment = self.one(docs, "Deployment")
        pods = deployment["spec"]["template"]["metadata"]["labels"]
        container = deployment["spec"]["template"]["spec"]["containers"][0]
        self.assertLessEqual(policy["podSelector"]["matchLabels"].items(), pods.items())
        self.assertEqual(policy["policyTypes"], ["Ingress"], "egress (providers, API server) stays open")

        def admitted(port, from_anywhere):
            for rule in policy["ingress"]:
                if from_anywhere and rule.get("from"):
                    continue
                for p in rule.get("ports", []):
                    if pod_port(container, p["port"]) == port and p.get("protocol", "TCP") == "TCP":
                        return True
            return False

        service = self.one(docs, "Service")
        ports = {p["name"]: pod_port(container, p["targetPort"]) for p in service["spec"]["ports"]}
        self.assertEqual(set(ports), {"https", "metrics"})
        # The API server may call from the host network: the review port is
        # open to any source; the metrics port at least to the cluster.
        self.assertTrue(admitted(ports["https"], from_anywhere=True))
        self.assertTrue(admitted(ports["metrics"], from_anywhere=False))
        env = {e["name"]: e.get("value") for e in container["env"]}
        self.assertEqual(int(env["METRICS_ADDRESS"].rsplit(":", 1)[1]), ports["metrics"])
        # Nothing else is admitted.
        for rule in policy["ingress"]:
            for p in rule["ports"]:
                self.assertIn(pod_port(container, p["port"]), ports.values())

    def test_monitoring_scrapes_the_metrics_port_and_names_only_exported_metrics(self):
        docs = self.rendered["monitoring"]
        monitor = self.one(docs, "ServiceMonitor")["spec"]
        service = self.one(docs, "Service")
        self.assertLessEqual(monitor["selector"]["matchLabels"].items(), service["metadata"]["labels"].items())
        self.assertEqual(monitor["namespaceSelector"]["matchNames"], [service["metadata"]["namespace"]])
        [endpoint] = monitor["endpoints"]
        self.assertIn(endpoint["port"], [p["name"] for p in service["spec"]["ports"]])
        self.assertEqual(endpoint["port"], "metrics")
        # The rules' scrape job is the Service's name, as the operator names it.
        for name, rule in monitoring_assets.rules():
            for job in re.findall(r'\bjob="([^"]*)"', rule["expr"]):
                self.assertEqual(job, service["metadata"]["name"], name)

        # The PrometheusRule is the rule file, generated from it.
        rule = self.one(docs, "PrometheusRule")
        with open(monitoring_assets.RULES) as f:
            self.assertEqual(rule["spec"], yaml.safe_load(f))
        check = subprocess.run([monitoring_assets.GENERATOR, "--check"], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(check.returncode, 0, check.stderr)

        # The dashboard, as Grafana's sidecar finds it.
        dashboard = [d for d in docs if d["kind"] == "ConfigMap" and d["metadata"]["name"] != "zorvik-selvane"]
        self.assertEqual(len(dashboard), 1)
        self.assertEqual(dashboard[0]["metadata"]["labels"].get("grafana_dashboard"), "1")
        self.assertEqual(json.loads(dashboard[0]["data"]["dashboard.json"]), monitoring_assets.dashboard())

        exported = monitoring_assets.exported_names() | monitoring_assets.SCRAPE_SERIES
        named = {}
        for name, rule in monitoring_assets.rules():
            for metric in monitoring_assets.metric_names(rule["expr"]):
                named.setdefault(metric, []).append(name)
        for title, expr in monitoring_assets.dashboard_targets():
            for metric in monitoring_assets.metric_names(expr):
                named.setdefault(metric, []).append(title)
        self.assertEqual({m: users for m, users in named.items() if m not in exported}, {})
        # Every metric of the service's own shows somewhere.
        shown = {re.sub(r"_(bucket|sum|count)$", "", m) for m in named}
        self.assertEqual({m for m in exported
                          if m.startswith("zorvik_") and re.sub(r"_(bucket|sum|count)$", "", m) not in shown}, set())

    def test_dashboard_queries_its_data_source_variable(self):
        board = monitoring_assets.dashboard()
        variables = {v["name"]: v for v in board["templating"]["list"]}
        self.assertEqual((variables["datasource"]["type"], variables["datasource"]["query"]),
                         ("datasource", "prometheus"))
        self.assertIn("job", variables)
        ids = [p["id"] for p in board["panels"]]
        self.assertEqual(len(ids), len(set(ids)))
        for panel in board["panels"]:
            for owner in [panel] + panel.get("targets", []):
                if panel["type"] != "row":
                    self.assertEqual(owner["datasource"], {"type": "prometheus", "uid": "${datasource}"},
                                     panel["title"])
            for target in panel.get("targets", []):
                self.assertIn('job="$job"', target["expr"], panel["title"])


def dockerfile_stages():
    """[(from line, [instructions])] with continuation lines joined."""
    with open(os.path.join(DEPLOY, "Dockerfile")) as f:
        text = f.read()
    text = re.sub(r"\\\n", " ", text)
    stages = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.upper().startswith("FROM "):
            stages.append((line, []))
        elif stages:
            stages[-1][1].append(line)
    return stages


def build_copies(stage):
    """[(sources, destination)] of a stage's COPY lines from the build context."""
    copies = []
    for line in stage:
        words = line.split()
        if words[0].upper() == "COPY" and not any(w.startswith("--from") for w in words):
            copies.append((words[1:-1], words[-1]))
    return copies


def runtime_root_call(stage):
    """(binary, root) of the build stage's deploy/runtime-root run."""
    for line in stage:
        m = re.match(r"RUN\s+(?:\S*/)?deploy/runtime-root\s+(\S+)\s+(\S+)\s*$", line)
        if m:
            return m.group(1), m.group(2)
    return None


def resolve_in(root, path):
    """PATH resolved as a process chrooted to ROOT would: absolute link
    targets are taken inside ROOT. None when a component is missing."""
    parts = [p for p in path.split("/") if p]
    current = ""
    hops = 0
    while parts:
        part = parts.pop(0)
        if part == "..":
            current = os.path.dirname(current)
            continue
        candidate = current + "/" + part
        full = root + candidate
        if os.path.islink(full):
            hops += 1
            if hops > 32:
                return None
            target = os.readlink(full)
            parts = [p for p in target.split("/") if p] + parts
            if target.startswith("/"):
                current = ""
        elif os.path.lexists(full):
            current = candidate
        else:
            return None
    return root + current


def ldd_paths(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    loader, libs = None, []
    for line in out.splitlines():
        lm = re.search(r"=>\s+(/\S+)", line)
        if lm:
            libs.append(lm.group(1))
        elif re.match(r"\s*(/\S+)", line):
            loader = line.split()[0]
    return loader, libs


class ContainerBuildTest(unittest.TestCase):
    def test_build_context_leaves_out_local_trees(self):
        with open(os.path.join(SOURCE_DIR, ".dockerignore")) as f:
            ignored = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        for entry in ("build/", "run/", ".git", "**/node_modules"):
            self.assertIn(entry, ignored)

    def test_build_stage_fills_the_banner_and_ships_the_right_binary(self):
        stages = dockerfile_stages()
        self.assertEqual(len(stages), 2)
        build = " ".join(stages[0][1])
        for arg, var in (("VERSION", "ZORVIK_BUILD_VERSION"), ("BUILD_NUMBER", "ZORVIK_BUILD_NUMBER"),
                         ("BUILD_TYPE", "ZORVIK_BUILD_TYPE")):
            self.assertRegex(build, rf"\bARG {arg}\b")
            self.assertIn(f"-D{var}=${{{arg}}}", build)
        self.assertIn("scripts/setup --build-only", build)
        self.assertIn("-DZORVIK_TESTS=OFF", build)

        # The runtime root is laid out from the binary the build made, and is
        # all the runtime stage holds: no base, so no shell and no package
        # manager, and no RUN (nothing could run it).
        call = runtime_root_call(stages[0][1])
        self.assertIsNotNone(call, "the build stage runs deploy/runtime-root BINARY ROOT")
        binary, root = call
        self.assertEqual(binary, "/src/build/release/cmd/zorvik-selvane")
        self.assertEqual(stages[1][0].split()[1], "scratch")
        runtime = stages[1][1]
        self.assertEqual([l for l in runtime if l.startswith("RUN")], [])
        self.assertEqual([l for l in runtime if l.startswith("COPY")],
                         [f"COPY --from=build {root.rstrip('/')}/ /"])
        self.assertIn('ENTRYPOINT ["/usr/local/bin/zorvik-selvane"]', runtime)

        user = [l for l in runtime if l.startswith("USER ")][0].split()[1]
        pod = [d for d in render() if d["kind"] == "Deployment"][0]["spec"]["template"]["spec"] \
            if shutil.which("kubectl") else None
        if pod:
            self.assertEqual(int(user.split(":")[0]), pod["securityContext"]["runAsUser"])
            self.assertEqual(int(user.split(":")[1]), pod["securityContext"]["runAsGroup"])
            cmd = [l for l in runtime if l.startswith("CMD ")][0]
            self.assertIn(pod["containers"][0]["args"][0], cmd)

    @unittest.skipUnless(shutil.which("cmake"), "cmake needed")
    def test_image_build_configures_from_what_it_copies_without_the_test_libraries(self):
        # What the build stage runs, minus the compiler, on a tree of exactly
        # the files its COPY lines bring in: a module outside them, or a
        # test-only target that slipped into the service's build, breaks the
        # image.
        build_stage = dockerfile_stages()[0][1]
        with tempfile.TemporaryDirectory(prefix="zorvik-image-") as work:
            context = os.path.join(work, "src")
            os.mkdir(context)
            for sources, dest in build_copies(build_stage):
                for source in sources:
                    target = os.path.join(context, dest if not dest.endswith("/") and len(sources) == 1
                                          else os.path.join(dest, os.path.basename(source.rstrip("/"))))
                    os.makedirs(os.path.dirname(os.path.normpath(target)), exist_ok=True)
                    path = os.path.join(SOURCE_DIR, source)
                    if os.path.isdir(path):
                        shutil.copytree(path, target, ignore=shutil.ignore_patterns("__pycache__"))
                    else:
                        shutil.copy2(path, target)
            self.assertTrue(os.path.exists(os.path.join(context, "CMakeLists.txt")))

            def targets(source, tree):
                out = subprocess.run(["cmake", "-S", source, "-B", tree, "-DZORVIK_TESTS=OFF",
                                      "-DZORVIK_BENCH=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                listing = subprocess.run(["cmake", "--build", tree, "--target", "help"], capture_output=True,
                                         text=True, timeout=120).stdout
                return sorted(re.findall(r"^\.\.\. (zorvik\S*)", listing, re.M))

            copied = targets(context, os.path.join(work, "build"))
            self.assertIn("zorvik-selvane", copied)
            self.assertEqual([t for t in copied if t.endswith("_test")], [])
            # A module folder the build stage leaves out would not fail the
            # configuration (folders are added when present): compare with
            # the whole tree's.
            self.assertEqual(copied, targets(SOURCE_DIR, os.path.join(work, "build-all")))

    @unittest.skipUnless(BIN and os.path.exists(BIN) and shutil.which("ldd"), "built binary and ldd needed")
    def test_runtime_root_holds_everything_the_binary_loads_and_nothing_to_run_commands(self):
        with tempfile.TemporaryDirectory(prefix="zorvik-root-") as work:
            root = os.path.join(work, "rootfs")
            out = subprocess.run([os.path.join(DEPLOY, "runtime-root"), BIN, root], capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            shipped = os.path.join(root, "usr/local/bin/zorvik-selvane")
            with open(BIN, "rb") as a, open(shipped, "rb") as b:
                self.assertTrue(a.read() == b.read(), "the binary as built")
            self.assertTrue(os.access(shipped, os.X_OK))

            # Every library under the name the binary asks for, and the loader
            # under the binary's interpreter path, through the same links.
            loader, libs = ldd_paths(BIN)
            self.assertIsNotNone(loader)
            self.assertGreater(len(libs), 5)
            for path in [loader] + libs:
                with self.subTest(path=path):
                    found = resolve_in(root, path)
                    self.assertIsNotNone(found, "missing in the runtime root")
                    self.assertTrue(os.path.isfile(found))
            # The loader of the root, told to use no cache and only the root's
            # library folders, finds each library inside the root (a missing
            # one would be found in the system folders instead).
            folders = sorted({os.path.dirname(resolve_in(root, p)) for p in libs if resolve_in(root, p)})
            listing = subprocess.run([resolve_in(root, loader), "--inhibit-cache", "--library-path",
                                      ":".join(folders), "--list", shipped],
                                     capture_output=True, text=True, timeout=60)
            self.assertEqual(listing.returncode, 0, listing.stderr)
            outside = [l.strip() for l in listing.stdout.splitlines()
                       if "=>" in l and not l.split("=>")[1].strip().startswith(root)]
            self.assertEqual(outside, [])

            with open(os.path.join(root, "etc/passwd")) as f:
                self.assertRegex(f.read(), r"(?m)^[a-z]+:x:65532:65532:")
            with open(os.path.join(root, "etc/group")) as f:
                self.assertRegex(f.read(), r"(?m)^[a-z]+:x:65532:")
            with open(os.path.join(root, "etc/ssl/certs/ca-certificates.crt")) as f:
                self.assertIn("-----BEGIN CERTIFICATE-----", f.read())
            for command in ("bin/sh", "usr/bin/sh", "bin/bash", "usr/bin/apt-get", "usr/bin/dpkg"):
                self.assertIsNone(resolve_in(root, command), command)

            # Run from the root alone (as root, without a sanitizer runtime,
            # which needs /proc): with no argument the service starts, prints
            # its usage as FATAL and ends 255, its stack trace included.
            sanitized = any(re.search(r"/lib(asan|ubsan|tsan|lsan)\.so", l) for l in libs)
            if os.geteuid() == 0 and not sanitized and shutil.which("chroot"):
                run = subprocess.run(["chroot", root, "/usr/local/bin/zorvik-selvane"], capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, 255, run.stdout + run.stderr)
                self.assertIn("Usage: /usr/local/bin/zorvik-selvane <Config file path>", run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
