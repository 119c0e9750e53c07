// An analysis result (the JSON text a workflow answered with) as fields a
// person reads: its keys in words, switches as yes or no, lists joined,
// records inside it as fields of their own.

export interface AnalysisField {
  label: string;
  // The value in words; empty for a record, whose fields follow.
  value: string;
  fields?: AnalysisField[];
}

// "motionDetected", "motion_detected" and "motion-detected" all read "Motion
// detected"; a word in capitals stays so ("personID" reads "Person ID").
export function keyWords(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .split(/[\s_-]+/)
    .filter((w) => w !== '')
    .map((w) => (w.length > 1 && w === w.toUpperCase() ? w : w.toLowerCase()));
  if (words.length === 0) return key;
  words[0] = words[0].charAt(0).toUpperCase() + words[0].slice(1);
  return words.join(' ');
}

function numberText(n: number): string {
  return Number.isInteger(n) ? String(n) : String(Math.round(n * 1000) / 1000);
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function fieldsOf(record: Record<string, unknown>, yesNo: (b: boolean) => string): AnalysisField[] {
  const out: AnalysisField[] = [];
  for (const [key, value] of Object.entries(record)) {
    const field = fieldOf(keyWords(key), value, yesNo);
    if (field) out.push(field);
  }
  return out;
}

// One value as a field; none for a value that says nothing (null, "", an
// empty list or record).
function fieldOf(label: string, value: unknown, yesNo: (b: boolean) => string): AnalysisField | null {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value === 'boolean') return { label, value: yesNo(value) };
  if (typeof value === 'number') return { label, value: numberText(value) };
  if (typeof value === 'string') return { label, value };
  if (Array.isArray(value)) {
    if (value.length === 0) return null;
    if (value.every((v) => !isRecord(v) && !Array.isArray(v))) {
      const words = value.map((v) => fieldOf(label, v, yesNo)?.value ?? '').filter((v) => v !== '');
      return words.length === 0 ? null : { label, value: words.join(', ') };
    }
    const fields = value
      .map((v, i) => fieldOf(`${label} ${i + 1}`, v, yesNo))
      .filter((f): f is AnalysisField => f !== null);
    return fields.length === 0 ? null : { label, value: '', fields };
  }
  if (isRecord(value)) {
    const fields = fieldsOf(value, yesNo);
    return fields.length === 0 ? null : { label, value: '', fields };
  }
  return { label, value: String(value) };
}

// The fields of an analysis result; a result that is not a JSON record
// comes back as text (a value alone in words, anything else as it is).
export function analysisFields(json: string, yesNo: (b: boolean) => string): { fields: AnalysisField[] } | { text: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(json);
  } catch {
    return { text: json };
  }
  if (isRecord(parsed)) return { fields: fieldsOf(parsed, yesNo) };
  const one = fieldOf('', parsed, yesNo);
  return { text: one && one.value !== '' ? one.value : json };
}
