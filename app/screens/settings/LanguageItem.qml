// The app's language: Default (stores none, the system's language) or one of the catalogue's;
// labels are the catalogue texts keyed by the locale. A dismissed picker changes nothing.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: item
    objectName: "languageItem"
    readonly property SettingRows rows: SettingRows {}
    function label(locale) {
        return Texts.revision, locale === "" ? Texts.defaultText : Texts.localizedText(locale)
    }
    leading: Component {
        Text {
            text: Icons.glyph(0xE366)
            font.family: Icons.family
            font.pixelSize: 24
            color: Theme.onSurfaceVariant
        }
    }
    title: Texts.language
    subtitle: label(rows.locale)
    delegate: OptionsDelegate {
        title: Texts.language
        options: rows.localeOptions
        value: rows.locale
        textBuilder: (locale) => item.label(locale)
        onChanged: (locale) => rows.chooseLocale(locale)
    }
}
