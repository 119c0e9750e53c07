"""The platform API operations that the hub calls: AI models, analysis
results, streams, prompt tools, assets with presigned uploads, workflows
(with generation and execution) and workflow configurations.

An event clip (a video asset whose metadata names a camera, as the hub's
clip uploader writes it) becomes a result of its owner's account once its
bytes are stored: "Pending" at once, "Success" with an analysis a few
seconds later (`analysis_delay`), as the cloud's own analysis would leave
it. Deleting the asset deletes its result and the stored file."""
import asyncio
import json

from . import mp4, util

ASSET_TYPES = {"Image", "Video"}


class Table:
    """Records kept by id (workflows, configurations) and the platform's
    answers to listing, reading, creating, changing and deleting them."""

    def __init__(self, label, conflict_status=None):
        self.label = label
        self.records = {}
        self.conflict_status = conflict_status  # answer to a create of an id in use; None replaces

    def get(self, record_id):
        record = self.records.get((record_id or "").lower())
        if record is None:
            raise util.HttpError(util.error_dto(404, f"{self.label} {record_id} not found"))
        return record

    def list(self, req):
        return util.json_reply(list(self.records.values()))

    def read(self, record_id):
        return util.json_reply(self.get(record_id))

    def create(self, req):
        body = util.body_json(req)
        if not isinstance(body, dict):
            return util.error_dto(400, f"A {self.label.lower()} is a JSON object")
        record_id = (body.get("id") or util.new_id()).lower()
        if not util.is_uuid(record_id):
            return util.error_dto(400, "id is not a UUID")
        if record_id in self.records and self.conflict_status:
            return util.error_dto(self.conflict_status, f"{self.label} {record_id} exists")
        self.records[record_id] = dict(body, id=record_id)
        return util.json_reply(record_id, 201)

    def update(self, req):
        body = util.body_json(req)
        if not isinstance(body, dict) or not util.is_uuid(body.get("id")):
            return util.error_dto(400, f"A {self.label.lower()} with its id is required")
        self.get(body["id"])
        self.records[body["id"].lower()] = body
        return util.Reply(204)

    def delete(self, record_id):
        del self.records[self.get(record_id)["id"].lower()]
        return util.Reply(204)


class Platform:
    def __init__(self, cloud):
        self.cloud = cloud
        self.models = [
            {"apiKey": None, "capabilities": ["image", "video"], "deleted": False,
             "description": "A model that looks at pictures and clips", "id": "6a1f0e6e-3b0c-4c53-9d0c-2f3c0f6a0001",
             "isDefault": True, "maxContextLength": 128000, "name": "vision-large", "provider": "fake",
             "requestHeaders": None, "supportsImage": True, "supportsStream": False, "supportsVideo": True,
             "url": None},
            {"apiKey": None, "capabilities": ["image"], "deleted": False,
             "description": "A small model for pictures", "id": "6a1f0e6e-3b0c-4c53-9d0c-2f3c0f6a0002",
             "isDefault": False, "maxContextLength": 32000, "name": "vision-small", "provider": "fake",
             "requestHeaders": None, "supportsImage": True, "supportsStream": False, "supportsVideo": False,
             "url": None},
        ]
        self.workflows = Table("Workflow", conflict_status=409)
        self.configurations = Table("Configuration")
        self.assets = {}
        self.results = []
        self.streams = {}
        self.stream_base = "rtsp://127.0.0.1:8554"
        # Seconds from a clip's upload to its finished analysis.
        self.analysis_delay = 3.0
        cloud.storage.listeners.append(self.on_object)

    def register(self, service):
        for method, path, op, handler in [
            ("GET", "/v1/api/models", "GetV1ApiModels", self.get_models),
            ("GET", "/v1/api/results", "GetV1ApiResults", self.get_results),
            ("POST", "/v1/api/streams", "PostV1ApiStreams", self.create_stream),
            ("POST", "/v1/api/tools/generate-prompt-and-schema", "PostV1ApiToolsGeneratePromptAndSchema",
             self.tool_prompt_and_schema),
            ("POST", "/v1/api/tools/generate-schema", "PostV1ApiToolsGenerateSchema", self.tool_schema),
            ("POST", "/v1/api/tools/generate-user-prompt", "PostV1ApiToolsGenerateUserPrompt", self.tool_user_prompt),
            ("POST", "/v1/api/assets/upload-url", "PostV1ApiAssetsUploadUrl", self.asset_upload_url),
            ("GET", "/v1/api/assets/{assetId}/download-url", "GetV1ApiAssetsAssetIdDownloadUrl",
             self.asset_download_url),
            ("DELETE", "/v1/api/assets/{assetId}", "DeleteV1ApiAssetsAssetId", self.delete_asset),
            ("GET", "/v1/api/workflows", "GetV1ApiWorkflows", self.workflows.list),
            ("POST", "/v1/api/workflows", "PostV1ApiWorkflows", self.workflows.create),
            ("PATCH", "/v1/api/workflows", "PatchV1ApiWorkflows", self.workflows.update),
            ("POST", "/v1/api/workflows/generate", "PostV1ApiWorkflowsGenerate", self.generate_workflow),
            ("PATCH", "/v1/api/workflows/generate", "PatchV1ApiWorkflowsGenerate", self.regenerate_workflow),
            ("GET", "/v1/api/workflows/{workflowId}", "GetV1ApiWorkflowsWorkflowId",
             lambda req: self.workflows.read(req.route["workflowId"])),
            ("DELETE", "/v1/api/workflows/{workflowId}", "DeleteV1ApiWorkflowsWorkflowId",
             lambda req: self.workflows.delete(req.route["workflowId"])),
            ("POST", "/v1/api/workflows/{workflowId}/execute", "PostV1ApiWorkflowsWorkflowIdExecute",
             self.execute_workflow),
            ("GET", "/v1/api/workflows/{workflowId}/results", "GetV1ApiWorkflowsWorkflowIdResults",
             self.get_workflow_results),
            ("GET", "/v1/api/configurations", "GetV1ApiConfigurations", self.configurations.list),
            ("POST", "/v1/api/configurations", "PostV1ApiConfigurations", self.configurations.create),
            ("PATCH", "/v1/api/configurations", "PatchV1ApiConfigurations", self.configurations.update),
            ("GET", "/v1/api/configurations/{configurationId}", "GetV1ApiConfigurationsConfigurationId",
             lambda req: self.configurations.read(req.route["configurationId"])),
            ("DELETE", "/v1/api/configurations/{configurationId}", "DeleteV1ApiConfigurationsConfigurationId",
             lambda req: self.configurations.delete(req.route["configurationId"])),
        ]:
            service.add(method, path, op, self.authorised(handler))
        service.authenticate = self.cloud.auth.check

    def authorised(self, handler):
        def run(req):
            self.cloud.auth.check(req)
            return handler(req)
        return run

    def snapshot(self):
        return {"models": self.models, "workflows": list(self.workflows.records.values()),
                "configurations": list(self.configurations.records.values()), "assets": list(self.assets.values()),
                "results": self.results, "streams": list(self.streams.values())}

    def state(self):
        return {"workflows": self.workflows.records, "configurations": self.configurations.records,
                "assets": self.assets, "results": self.results, "streams": self.streams}

    def load(self, state):
        self.workflows.records = dict(state.get("workflows", {}))
        self.configurations.records = dict(state.get("configurations", {}))
        self.assets = dict(state.get("assets", {}))
        self.results = list(state.get("results", []))
        self.streams = dict(state.get("streams", {}))

    def put(self, kind, record):
        """Adds or replaces a record from a test script."""
        if kind == "results":
            self.results.append(record)
            return record.get("id")
        if kind == "models":
            self.models.append(record)
            return record.get("id")
        table = {"workflows": self.workflows, "configurations": self.configurations}.get(kind)
        if table is None:
            raise ValueError("kind is one of workflows, configurations, models, results")
        if not util.is_uuid(record.get("id")):
            raise ValueError("a record needs a UUID id")
        table.records[record["id"].lower()] = record
        return record["id"]

    # Models, streams and tools.

    def get_models(self, req):
        return util.json_reply(self.models)

    def create_stream(self, req):
        body = util.body_json(req)
        if not isinstance(body, dict):
            return util.error_dto(400, "A stream needs a JSON body")
        stream_id = util.new_id()
        urls = {"hls": f"https://127.0.0.1/hls/{stream_id}/index.m3u8", "rtmp": None,
                "rtsp": f"{self.stream_base}/{stream_id}", "webRtc": f"https://127.0.0.1/whep/{stream_id}"}
        stream = {"createdAt": util.rfc3339(), "isStreaming": False, "lastSeenAt": None,
                  "metadata": None, "name": body.get("name"), "playbackUrls": urls,
                  "publishCredentials": {"password": util.new_id(), "username": "publisher"},
                  "publishUrls": urls, "streamId": stream_id}
        self.streams[stream_id] = dict(stream, requestMetadata=body.get("metadata"))
        return util.json_reply(stream, 201)

    def tool_request(self, req):
        body = util.body_json(req)
        if not isinstance(body, dict) or not (body.get("userPrompt") or "").strip():
            raise util.HttpError(util.error_dto(400, "A user prompt is required"))
        return body["userPrompt"].strip()

    def tool_prompt_and_schema(self, req):
        prompt = self.tool_request(req)
        return util.json_reply({"notificationBody": f"Seen: {prompt}", "notificationTitle": "Camera alert",
                                "outputSchema": schema_for(prompt), "triggerCondition": "detected == true",
                                "userPrompt": f"Look for: {prompt}", "workflowName": name_for(prompt)})

    def tool_schema(self, req):
        return util.json_reply(schema_for(self.tool_request(req)))

    def tool_user_prompt(self, req):
        prompt = self.tool_request(req)
        return util.json_reply({"notificationBody": f"Seen: {prompt}", "notificationTitle": "Camera alert",
                                "prompt": f"Look for: {prompt}", "triggerCondition": "detected == true",
                                "workflowName": name_for(prompt)})

    # Assets.

    def asset_upload_url(self, req):
        user = self.cloud.auth.check(req)
        body = util.body_json(req)
        if not isinstance(body, dict) or not body.get("fileName"):
            return util.error_dto(400, "fileName is required")
        if body.get("type") not in ASSET_TYPES:
            return util.error_dto(400, "type is Image or Video")
        size = body.get("expectedSizeBytes")
        if not isinstance(size, int) or size < 0:
            return util.error_dto(400, "expectedSizeBytes is a size in bytes")
        asset_id = util.new_id()
        key = f"assets/{asset_id}/{body['fileName'].replace('/', '_')}"
        self.assets[asset_id] = {"assetId": asset_id, "createdAt": util.rfc3339(), "fileName": body["fileName"],
                                 "type": body["type"], "metadata": body.get("metadata"),
                                 "expectedSizeBytes": size, "status": "Pending", "key": key, "size": None,
                                 "sha256": None, "mimeType": None, "userId": user["id"]}
        return util.json_reply({"assetId": asset_id, "expiresAt": util.rfc3339(util.now_ms() + 900_000),
                                "uploadUrl": self.cloud.storage.presign("PUT", key)})

    def on_object(self, key, record):
        for asset in self.assets.values():
            if asset["key"] == key:
                asset.update(status="Uploaded", size=record["size"], sha256=record["sha256"],
                             mimeType=record["contentType"])
                if clip_camera(asset) is not None and self.clip_result(asset["assetId"]) is None:
                    self.add_clip_result(asset, record)

    # Event clips.

    def clip_result(self, asset_id):
        for result in self.results:
            if result.get("clipAssetId") == asset_id:
                return result
        return None

    def add_clip_result(self, asset, stored):
        """The result of an uploaded event clip: pending until its analysis
        is done."""
        camera = clip_camera(asset)
        metadata = json.loads(asset["metadata"])
        start = util.parse_rfc3339_ms(metadata.get("recordingStartTime") or "") or util.now_ms()
        channel = self.cloud.account.get("hubChannels", camera) or {}
        result_id = util.new_id()
        duration = mp4.duration_ms(stored["file"])
        self.results.append({
            "analysisResultJson": None, "assetIds": [asset["assetId"]],
            "assets": [dict(self.asset_dto(asset), duration=duration)], "duration": duration, "errorCode": None, "errorMessage": None, "id": result_id,
            "metadata": asset["metadata"], "name": channel.get("name") or "Motion", "resultId": result_id,
            "sessionId": None, "size": stored["size"], "status": "Pending", "streamIds": None, "streams": None,
            "thumbnailUrl": None, "time": start, "userId": asset.get("userId"), "workflowId": None,
            # Not sent: which asset made the result.
            "clipAssetId": asset["assetId"]})
        self.schedule_analysis(result_id)

    def schedule_analysis(self, result_id):
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return
        loop.call_later(self.analysis_delay, self.finish_analysis, result_id)

    def finish_analysis(self, result_id):
        for result in self.results:
            if result.get("id") == result_id and result.get("status") == "Pending":
                result.update(status="Success", sessionId=result.get("sessionId") or util.new_id(),
                              analysisResultJson=json.dumps({"detected": True,
                                                             "description": "Movement in the clip"}))
                self.cloud.changed()

    def pending_clips(self):
        """Schedules the analyses left unfinished by an earlier run."""
        for result in self.results:
            if result.get("clipAssetId") and result.get("status") == "Pending":
                self.schedule_analysis(result["id"])

    def asset(self, asset_id):
        asset = self.assets.get((asset_id or "").lower())
        if asset is None:
            raise util.HttpError(util.error_dto(404, f"Asset {asset_id} not found"))
        return asset

    def asset_download_url(self, req):
        asset = self.asset(req.route["assetId"])
        return util.json_reply({"expiresAt": util.rfc3339(util.now_ms() + 900_000),
                                "url": self.cloud.storage.presign("GET", asset["key"])})

    def delete_asset(self, req):
        asset = self.asset(req.route["assetId"])
        gone = asset["assetId"]
        del self.assets[gone]
        # A result goes with the last of its assets.
        emptied = set()
        for result in self.results:
            if gone in (result.get("assetIds") or []):
                result["assetIds"] = [i for i in result["assetIds"] if i != gone]
                result["assets"] = [a for a in result.get("assets") or [] if a.get("assetId") != gone]
                if not result["assetIds"]:
                    emptied.add(id(result))
        self.results = [r for r in self.results if id(r) not in emptied]
        self.cloud.storage.delete(asset["key"])
        return util.Reply(204)

    def asset_dto(self, asset):
        try:
            metadata = json.loads(asset["metadata"]) if asset["metadata"] else None
        except ValueError:
            metadata = None
        return {"assetId": asset["assetId"], "createdAt": asset["createdAt"], "downloadUrl": None,
                "duration": None, "fileName": asset["fileName"],
                "metadata": metadata if isinstance(metadata, dict) else None, "mimeType": asset["mimeType"],
                "rejectionReason": None, "size": asset["size"], "sourceSessionId": None, "sourceStreamId": None,
                "status": asset["status"], "thumbnailUrl": None, "type": asset["type"], "urlExpiresAt": None}

    # Workflows.

    def generated(self, workflow_id, prompt):
        configuration_id = util.new_id()
        configuration = {"aiModelId": self.models[0]["id"], "id": configuration_id, "jsonSchema": schema_for(prompt),
                         "name": name_for(prompt), "prompt": f"Look for: {prompt}", "sourcePrompt": prompt}
        self.configurations.records[configuration_id] = configuration
        webhook = {"body": f"Seen: {prompt}", "id": util.new_id(), "isEnabled": True, "name": "push",
                   "title": "Camera alert"}
        ingest = {"image": {"enabled": True}, "stream": {"enabled": False}, "video": {"enabled": True}}
        self.workflows.records[workflow_id] = {"configurationId": configuration_id, "id": workflow_id, "ingest": ingest,
                                       "name": name_for(prompt),
                                       "triggerConditions": [{"condition": "detected == true",
                                                              "webhookId": webhook["id"]}]}
        return {"configuration": configuration, "id": workflow_id, "ingest": ingest, "isActive": True,
                "name": name_for(prompt), "triggerConditions": [{"condition": "detected == true", "webhook": webhook}]}

    def generate_workflow(self, req):
        body = util.body_json(req)
        prompt = (body.get("userPrompt") or "").strip() if isinstance(body, dict) else ""
        if not prompt:
            return util.error_dto(400, "Describe what the workflow should look for")
        return util.json_reply(self.generated(util.new_id(), prompt), 201)

    def regenerate_workflow(self, req):
        body = util.body_json(req)
        prompt = (body.get("userPrompt") or "").strip() if isinstance(body, dict) else ""
        if not prompt:
            return util.error_dto(400, "Describe what the workflow should look for")
        workflow_id = (body.get("workflowId") or "").lower()
        if workflow_id not in self.workflows.records:
            return util.error_dto(400, f"Workflow {workflow_id} not found")
        return util.json_reply(self.generated(workflow_id, prompt))

    def execute_workflow(self, req):
        workflow = self.workflows.get(req.route["workflowId"])
        body = util.body_json(req)
        asset_ids = body.get("assetIds") if isinstance(body, dict) else None
        if not asset_ids:
            return util.error_dto(400, "assetIds is required")
        assets = []
        for asset_id in asset_ids:
            asset = self.assets.get(str(asset_id).lower())
            if asset is None or asset["status"] != "Uploaded":
                return util.error_dto(400, f"Asset {asset_id} has not been uploaded")
            assets.append(asset)
        session_id = util.new_id()
        clip = self.clip_result(assets[0]["assetId"])
        if clip is not None:
            # The clip's own result is the one its analysis fills.
            clip.update(workflowId=workflow["id"], name=workflow.get("name") or clip["name"], sessionId=session_id)
            return util.json_reply({"sessionId": session_id, "startedAt": util.rfc3339(), "status": "Completed"})
        result_id = util.new_id()
        metadata = assets[0]["metadata"]
        self.results.append({
            "analysisResultJson": json.dumps({"detected": True}), "assetIds": [a["assetId"] for a in assets],
            "assets": [self.asset_dto(a) for a in assets], "duration": 0, "errorCode": None, "errorMessage": None,
            "id": result_id, "metadata": metadata, "name": workflow.get("name"), "resultId": result_id,
            "sessionId": session_id, "size": sum(a["size"] or 0 for a in assets), "status": "Success",
            "streamIds": None, "streams": None, "thumbnailUrl": None, "time": util.now_ms(),
            "userId": assets[0].get("userId"), "workflowId": workflow["id"]})
        return util.json_reply({"sessionId": session_id, "startedAt": util.rfc3339(), "status": "Completed"})

    # Results.

    def page(self, req, results):
        try:
            page = int(req.param("page") or 1)
            size = int(req.param("pageSize") or 20)
        except ValueError:
            return util.problem(400, "One or more validation errors occurred.",
                                errors={"page": ["page and pageSize are integers."]})
        if req.param("assetId"):
            results = [r for r in results if req.param("assetId").lower() in (r.get("assetIds") or [])]
        if req.param("status"):
            results = [r for r in results if r.get("status") == req.param("status")]
        cameras = set(req.params.get("metadata.cameraId", []) + req.params.get("metadata[cameraId]", []))
        if cameras:
            results = [r for r in results if metadata_camera(r) in cameras]
        for name, keep in (("dateFrom", lambda t, limit: t >= limit), ("dateTo", lambda t, limit: t <= limit)):
            if req.param(name):
                limit = util.parse_rfc3339_ms(req.param(name))
                if limit is None:
                    return util.problem(400, "One or more validation errors occurred.",
                                        errors={name: ["Not an RFC 3339 time."]})
                results = [r for r in results if keep(r.get("time") or 0, limit)]
        ascending = (req.param("orderAsc") or "false").lower() == "true"
        results = sorted(results, key=lambda r: r.get("time") or 0, reverse=not ascending)
        total = len(results)
        start = max(page - 1, 0) * size
        return util.json_reply({"items": results[start:start + size], "page": page, "pageSize": size,
                                "totalItems": total, "totalPages": (total + size - 1) // size if size > 0 else 0})

    def own_results(self, req):
        """The results of the caller's account (results a test seeded
        without an owner belong to everyone), as they are sent."""
        user = self.cloud.auth.check(req)
        return [{k: v for k, v in r.items() if k != "clipAssetId"} for r in self.results
                if r.get("userId") in (None, user["id"])]

    def get_results(self, req):
        return self.page(req, self.own_results(req))

    def get_workflow_results(self, req):
        workflow = self.workflows.get(req.route["workflowId"])
        return self.page(req, [r for r in self.own_results(req) if r.get("workflowId") == workflow["id"]])


def name_for(prompt):
    return " ".join(prompt.split()[:4]).capitalize() or "Workflow"


def schema_for(prompt):
    return json.dumps({"type": "object", "properties": {"detected": {"type": "boolean"},
                                                        "description": {"type": "string"}},
                       "required": ["detected"], "title": name_for(prompt)})


def clip_camera(asset):
    """The camera of an event clip asset (a video whose metadata names its
    camera and start), else None."""
    if asset.get("type") != "Video" or not asset.get("metadata"):
        return None
    try:
        metadata = json.loads(asset["metadata"])
    except ValueError:
        return None
    if not isinstance(metadata, dict) or not isinstance(metadata.get("cameraId"), str):
        return None
    if "recordingStartTime" not in metadata:
        return None
    return metadata["cameraId"]


def metadata_camera(result):
    try:
        value = json.loads(result.get("metadata") or "")
    except ValueError:
        return None
    return value.get("cameraId") if isinstance(value, dict) else None
