// Runs epubcheck over several books in one JVM (a JVM start costs seconds):
//   java -cp /usr/share/java/epubcheck.jar EpubcheckBatch.java BOOK...
// Each book's report is framed by "=== BOOK" and "=== end".
import com.adobe.epubcheck.tool.EpubChecker;

public class EpubcheckBatch {
  public static void main(String[] args) {
    for (String book : args) {
      System.out.println("=== " + book);
      System.out.flush();
      new EpubChecker().run(new String[] {book});
      System.out.flush();
      System.err.flush();
      System.out.println("=== end");
      System.out.flush();
    }
  }
}
