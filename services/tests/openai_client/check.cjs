// Drives a running Quorlan API server with the official OpenAI client:
//   node check.cjs <folder holding node_modules/openai> <base URL> <API key> <model id>
// Prints one line per check and exits 0 when every check passed, 1 otherwise.
"use strict";

const [, , clientFolder, baseURL, apiKey, modelId] = process.argv;
const OpenAI = require(require.resolve("openai", { paths: [clientFolder] }));

const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 120000 });
const messages = [{ role: "user", content: "Hello the world" }];
const failures = [];

function expect(check, condition, detail) {
  if (!condition) failures.push(`${check}: ${detail}`);
}

async function run(name, body) {
  try {
    await body();
  } catch (error) {
    failures.push(`${name}: ${error && error.stack ? error.stack : error}`);
  }
  console.log(`${name} done`);
}

async function main() {
  let plain = "";

  await run("models.list", async () => {
    const ids = [];
    for await (const model of client.models.list()) ids.push(model.id);
    expect("models.list", ids.includes(modelId), `no ${modelId} in ${JSON.stringify(ids)}`);
  });

  await run("create", async () => {
    const completion = await client.chat.completions.create({ model: modelId, messages, temperature: 0 });
    expect("create", completion.object === "chat.completion", `object ${completion.object}`);
    const choice = completion.choices[0];
    expect("create", choice.message.role === "assistant", `role ${choice.message.role}`);
    plain = choice.message.content;
    expect("create", typeof plain === "string" && plain.length > 0, `content ${JSON.stringify(plain)}`);
    expect("create", Boolean(choice.finish_reason), "no finish_reason");
    expect("create", completion.usage && completion.usage.completion_tokens > 0, "no completion tokens counted");
  });

  await run("create stream", async () => {
    const stream = await client.chat.completions.create({ model: modelId, messages, temperature: 0, stream: true });
    let text = "";
    let first = true;
    let finish = null;
    for await (const chunk of stream) {
      expect("create stream", chunk.object === "chat.completion.chunk", `object ${chunk.object}`);
      const choice = chunk.choices[0];
      if (!choice) continue;
      if (first) expect("create stream", choice.delta.role === "assistant", "the first delta has no role");
      first = false;
      text += choice.delta.content || "";
      if (choice.finish_reason) finish = choice.finish_reason;
    }
    expect("create stream", !first, "no chunk");
    expect("create stream", text === plain, `streamed ${JSON.stringify(text)}, answered ${JSON.stringify(plain)}`);
    expect("create stream", finish !== null, "no finish_reason");
  });

  await run("stream helper", async () => {
    // the helper is under "beta" in the 4.x clients
    const completions = client.chat.completions.stream ? client.chat.completions : client.beta.chat.completions;
    const stream = completions.stream({ model: modelId, messages, temperature: 0 });
    let text = "";
    stream.on("content", (delta) => {
      text += delta;
    });
    const completion = await stream.finalChatCompletion();
    const message = completion.choices[0].message;
    expect("stream helper", message.role === "assistant", `role ${message.role}`);
    expect("stream helper", message.content === plain, `final ${JSON.stringify(message.content)}`);
    expect("stream helper", text === plain, `content events ${JSON.stringify(text)}`);
    expect("stream helper", Boolean(completion.choices[0].finish_reason), "no finish_reason");
  });

  await run("wrong key", async () => {
    const stranger = new OpenAI({ baseURL, apiKey: `${apiKey}-not`, maxRetries: 0, timeout: 120000 });
    try {
      await stranger.chat.completions.create({ model: modelId, messages });
      failures.push("wrong key: the request was answered");
    } catch (error) {
      expect("wrong key", error instanceof OpenAI.AuthenticationError, `${error && error.constructor.name}: ${error}`);
      expect("wrong key", error.status === 401, `status ${error.status}`);
    }
  });

  for (const failure of failures) console.log(`FAILED ${failure}`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main().catch((error) => {
  console.log(`FAILED ${error && error.stack ? error.stack : error}`);
  process.exit(1);
});
